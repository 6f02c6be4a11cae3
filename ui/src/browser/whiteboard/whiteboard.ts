// The whiteboard's logic apart from drawing: which question it is open on (any screen asks for
// it with `openWhiteboard(qid)`; the workspace's one host answers), the summary of the stem it
// is drawn over, and the outlines of the pen's strokes.
//
//   openWhiteboard("q-17");   // from a card's menu or the basket drawer
//   closeWhiteboard();

/** The event by which a screen asks the host to open the whiteboard on a question. */
export const OPEN_EVENT = "kv-whiteboard-open";

export function openWhiteboard(qid: string): void {
  window.dispatchEvent(new CustomEvent(OPEN_EVENT, { detail: { qid } }));
}

/** The question an open request names, or null for anything else. */
export function requestedQid(e: Event): string | null {
  const qid = (e as CustomEvent<unknown>).detail as { qid?: unknown } | null | undefined;
  return typeof qid?.qid === "string" && qid.qid !== "" ? qid.qid : null;
}

/** How long the stem's summary is at most, in characters of its source. */
export const SUMMARY_LENGTH = 160;

// The end of the brace group that opens at `i`; the text's end when it is never closed.
function groupEnd(text: string, i: number): number {
  let depth = 0;
  for (let j = i; j < text.length; j++) {
    if (text[j] === "\\") {
      j++;
      continue;
    }
    if (text[j] === "{") depth++;
    else if (text[j] === "}" && --depth === 0) return j + 1;
  }
  return text.length;
}

// The end of the formula that opens at `from` with `open` and ends with `close`.
function formulaEnd(text: string, open: string, close: string, from: number): number {
  const escapes = !close.startsWith("\\");
  for (let j = from + open.length; j <= text.length - close.length; j++) {
    if (escapes && text[j] === "\\") {
      j++;
      continue;
    }
    if (text.startsWith(close, j)) return j + close.length;
  }
  return text.length;
}

// The pieces of a stem that are never cut: formulas, brace groups, commands with the groups
// that follow them, and escapes; white space runs as one space.
function atoms(text: string): string[] {
  const out: string[] = [];
  let i = 0;
  while (i < text.length) {
    const two = text.slice(i, i + 2);
    let end: number;
    if (two === "\\$" || two === "\\{" || two === "\\}" || two === "\\\\") end = i + 2;
    else if (two === "$$") end = formulaEnd(text, "$$", "$$", i);
    else if (text[i] === "$") end = formulaEnd(text, "$", "$", i);
    else if (two === "\\(") end = formulaEnd(text, "\\(", "\\)", i);
    else if (two === "\\[") end = formulaEnd(text, "\\[", "\\]", i);
    else if (text[i] === "\\") {
      end = i + 1;
      while (end < text.length && /[A-Za-z]/.test(text[end])) end++;
      if (end === i + 1) end = Math.min(text.length, i + 2);
      // A command's arguments go with it.
      while (text[end] === "{") end = groupEnd(text, end);
    } else if (text[i] === "{") end = groupEnd(text, i);
    else if (/\s/.test(text[i])) {
      end = i + 1;
      while (end < text.length && /\s/.test(text[end])) end++;
      out.push(" ");
      i = end;
      continue;
    } else end = i + 1;
    out.push(text.slice(i, end));
    i = end;
  }
  return out;
}

/**
 * The beginning of a stem for the whiteboard: white space runs become one space, and the text
 * is cut after at most `max` characters, never inside a formula, brace group or command (a
 * piece that would cross the limit is left out whole); a cut text ends in "…".
 */
export function stemSummary(stem: string, max = SUMMARY_LENGTH): string {
  const pieces = atoms(stem.trim());
  let out = "";
  for (const p of pieces) {
    if (out.length + p.length > max) return `${out.trimEnd()}…`;
    out += p;
  }
  return out;
}

export type Point = readonly [number, number];

/** The SVG outline of a stroke: a dot for a single point, else the line through its points. */
export function strokePath(points: readonly Point[]): string {
  if (points.length === 0) return "";
  const [x0, y0] = points[0];
  if (points.length === 1) return `M${x0} ${y0}L${x0} ${y0}`;
  return `M${x0} ${y0}` + points.slice(1).map(([x, y]) => `L${x} ${y}`).join("");
}

/** The pen's colours. */
export const COLOURS = ["#1d1d1b", "#d93025", "#1a73e8", "#188038", "#f29900"] as const;
