// Reports start-up times as wall-clock milliseconds on the console: the page's start (its time
// origin), the window's first frame of the page (this script runs at document start, before any
// of the page's own), the interface's first-paint mark ("kv-first-paint", the first frame once
// the main script runs) and its ready mark ("kv-ready").
console.log("KV_ORIGIN " + performance.timeOrigin.toFixed(1));
requestAnimationFrame(() => console.log("KV_WINDOW_PAINT " + (performance.timeOrigin + performance.now()).toFixed(1)));
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) {
    const tag = e.name === "kv-first-paint" ? "KV_FIRST_PAINT" : e.name === "kv-ready" ? "KV_READY" : null;
    if (tag) console.log(tag + " " + (performance.timeOrigin + e.startTime).toFixed(1));
  }
}).observe({ type: "mark", buffered: true });
