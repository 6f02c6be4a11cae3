// Reports the interface's start-up marks as wall-clock milliseconds on the console: the page's
// first frame ("kv-first-paint") and the interface ready ("kv-ready").
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) {
    const tag = e.name === "kv-first-paint" ? "KV_FIRST_PAINT" : e.name === "kv-ready" ? "KV_READY" : null;
    if (tag) console.log(tag + " " + (performance.timeOrigin + e.startTime).toFixed(1));
  }
}).observe({ type: "mark", buffered: true });
