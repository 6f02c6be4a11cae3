// Start-up marks read by the start-up measurements: "kv-first-paint" on the page's first frame
// once the main script runs, "kv-ready" on the first frame after the interface has settled
// (the first screen shown and, inside the window shell, the current library opened or none to
// open). Each is set once per page life.
const marked = new Set<string>();

function markNextFrame(name: string): void {
  if (marked.has(name) || typeof performance === "undefined") return;
  marked.add(name);
  const mark = () => performance.mark(name);
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(mark);
  else mark();
}

export function markFirstPaint(): void {
  markNextFrame("kv-first-paint");
}

export function markReady(): void {
  markNextFrame("kv-ready");
}
