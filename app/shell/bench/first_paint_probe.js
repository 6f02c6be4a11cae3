// Reports the interface's first-paint mark as wall-clock milliseconds on the console.
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) {
    if (e.name === "kv-first-paint") {
      console.log("KV_FIRST_PAINT " + (performance.timeOrigin + e.startTime).toFixed(1));
    }
  }
}).observe({ type: "mark", buffered: true });
