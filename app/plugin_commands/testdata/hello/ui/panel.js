// Counts the panel's openings in the plug-in's own store, through the channel the interface
// hands over with its session nonce.
window.addEventListener("message", (ev) => {
  const m = ev.data;
  if (!m || m.type !== "init" || !ev.ports[0]) return;
  const port = ev.ports[0];
  const nonce = m.sessionNonce;
  let next = 0;
  const pending = new Map();
  port.onmessage = (reply) => {
    const r = reply.data;
    const done = pending.get(r.requestId);
    if (done && r.sessionNonce === nonce) done(r);
  };
  const call = (method, params) =>
    new Promise((resolve) => {
      const requestId = String(++next);
      pending.set(requestId, resolve);
      port.postMessage({ requestId, method, params, sessionNonce: nonce });
    });
  call("kv.get", { key: "opened" }).then((r) => {
    const n = Number((r.result && r.result.value) || "0") + 1;
    return call("kv.set", { key: "opened", value: String(n) }).then(() => {
      document.getElementById("count").textContent = String(n);
    });
  });
});
