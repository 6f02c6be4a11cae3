// A minimal page side of the shell's bridge protocol, for the GUI tests: kv.invoke(cmd, args)
// and kv.bytes(cmd, args); every reply and event the page receives is recorded.
window.kvReplies = [];
window.kvEvents = [];
window.kv = (() => {
  let next = 1;
  const pending = new Map();
  window.addEventListener("message", (e) => {
    if (e.source !== window) return;
    const d = e.data;
    if (!d || typeof d !== "object" || d.kovrinIpc !== 1) return;
    if (d.type === "reply") {
      window.kvReplies.push(d.id);
      const p = pending.get(d.id);
      if (!p) return;
      pending.delete(d.id);
      const value = JSON.parse(d.value);
      if (d.ok) p.resolve(value);
      else p.reject(value);
    } else if (d.type === "event") {
      window.kvEvents.push({ event: d.event, payload: JSON.parse(d.payload) });
    }
  });
  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      window.postMessage({ kovrinIpc: 1, type: "invoke", id, cmd, args: JSON.stringify(args) }, "*");
    });
  const bytes = async (cmd, args) => {
    const v = await invoke(cmd, args);
    const r = await fetch(v.__kovrinBytes);
    if (!r.ok) throw new Error("fetch " + r.status);
    return r.arrayBuffer();
  };
  // Settles as {ok, value} so WebDriver can return it.
  const settle = (p) => p.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
  return { invoke, bytes, settle };
})();
window.frameReports = [];
window.addEventListener("message", (e) => {
  if (e.data && e.data.frameReport) window.frameReports.push(e.data.frameReport);
});
