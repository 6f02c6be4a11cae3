// Round trips of page calls, injected into both the shell's window and the bare WebKitGTK
// program: 1,000 sequential and 1,000 concurrent calls of a trivial main-thread command and
// 200 of one answered from another thread. Prints one KV_BRIDGE_BENCH line (ms per call).
window.addEventListener("load", () => setTimeout(async () => {
  let call;
  if (document.documentElement.dataset.kovrinShell === "1") {
    let next = 1;
    const pending = new Map();
    window.addEventListener("message", (e) => {
      const d = e.data;
      if (e.source !== window || !d || d.kovrinIpc !== 1 || d.type !== "reply") return;
      const p = pending.get(d.id);
      if (!p) return;
      pending.delete(d.id);
      if (d.ok) p.resolve(JSON.parse(d.value));
      else p.reject(JSON.parse(d.value));
    });
    call = (cmd) => new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      window.postMessage({ kovrinIpc: 1, type: "invoke", id, cmd, args: "{}" }, "*");
    });
  } else if (location.hash === "#hops") {
    // The bare handler behind the same two window.postMessage hops the shell's relay makes
    // (page to relay, relay to page), both in the page's own world.
    const h = window.webkit.messageHandlers.bare;
    let next = 1;
    const pending = new Map();
    window.__bareAnswer = (id, value) => window.postMessage({ hop: "reply", id, value }, "*");
    window.addEventListener("message", (e) => {
      const d = e.data;
      if (e.source !== window || !d || d.hop === undefined) return;
      if (d.hop === "invoke") {
        h.postMessage(JSON.stringify({ cmd: d.cmd, args: d.args, call: d.id }));
      } else if (d.hop === "reply") {
        const p = pending.get(d.id);
        pending.delete(d.id);
        p(JSON.parse(d.value));
      }
    });
    call = (cmd) => new Promise((resolve) => {
      const id = next++;
      pending.set(id, resolve);
      window.postMessage({ hop: "invoke", id, cmd, args: "{}" }, "*");
    });
  } else {
    // Answers come as a call of __bareAnswer, as the shell's come as a call of its relay.
    const h = window.webkit.messageHandlers.bare;
    let next = 1;
    const pending = new Map();
    window.__bareAnswer = (id, value) => {
      const p = pending.get(id);
      pending.delete(id);
      p(JSON.parse(value));
    };
    call = (cmd) => new Promise((resolve) => {
      const id = next++;
      pending.set(id, resolve);
      h.postMessage(JSON.stringify({ cmd, args: "{}", call: id }));
    });
  }
  const sequential = async (cmd, n) => {
    const t = performance.now();
    for (let i = 0; i < n; i++) await call(cmd);
    return (performance.now() - t) / n;
  };
  const concurrent = async (cmd, n) => {
    const t = performance.now();
    await Promise.all(Array.from({ length: n }, () => call(cmd)));
    return (performance.now() - t) / n;
  };
  await sequential("bench_ping", 200);  // warm up
  const r = {
    sequential: await sequential("bench_ping", 1000),
    concurrent: await concurrent("bench_ping", 1000),
    async: await sequential("bench_async", 200),
  };
  console.log("KV_BRIDGE_BENCH " + JSON.stringify(r));
}, 300));
