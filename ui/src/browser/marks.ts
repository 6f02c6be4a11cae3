// Marks for the list's render benchmark. The page keeps every performance mark until someone
// clears it, and the list marks on every render: so at most MARKS_KEPT marks of one name are
// kept. A benchmark round clears the marks itself before it starts and reads them at its end;
// a round of fewer marks than the bound keeps them all.
export const MARKS_KEPT = 1000;

// Marks made since the count was last taken from the page, per name.
const made = new Map<string, number>();

export function boundedMark(name: string): void {
  if (typeof performance === "undefined") return;
  let n = (made.get(name) ?? 0) + 1;
  if (n > MARKS_KEPT) {
    // Someone may have cleared them meanwhile: the page's own count decides.
    n = performance.getEntriesByName(name, "mark").length + 1;
    if (n > MARKS_KEPT) {
      performance.clearMarks(name);
      n = 1;
    }
  }
  made.set(name, n);
  performance.mark(name);
}
