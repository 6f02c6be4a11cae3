// Question text for display without a TeX run: mathematics through KaTeX, a few text commands
// as HTML, rich blocks (pictures, tables, Typst) handed to the back end, and images through the
// media resolution. Text from the source reaches the page only HTML-escaped or as KaTeX's own
// output, so a stem holding markup shows that markup as characters.
import katex from "katex";
import { RICH_BLOCK_ENVIRONMENTS } from "../ipc/renderQueue";
import { blankTexComments, type QuestionView } from "../model/questionSource";

export type Segment = { kind: "text"; content: string } | { kind: "rich"; content: string };
export type TextPart = { kind: "text"; content: string } | { kind: "image"; path: string };
export interface MediaItem {
  filename: string;
  kind: "image" | "audio" | "video";
}

export function escapeHtml(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

const RICH_OPEN = new RegExp(`\\\\begin\\{(${RICH_BLOCK_ENVIRONMENTS.join("|")})(\\*?)\\}`, "g");
const GRAPHICS = /\\includegraphics\*?\s*(?:\[[^\]]*\])?\s*\{([^}]*)\}/g;

const mediaPath = (p: string) => p.trim().replace(/\\/g, "/");

// Rich blocks in order, the stretches between them as text; the end of a block is the nearest
// \end of the same name (no nesting).
export function splitRichBlocks(text: string): Segment[] {
  const segments: Segment[] = [];
  let at = 0;
  RICH_OPEN.lastIndex = 0;
  let m: RegExpExecArray | null;
  while ((m = RICH_OPEN.exec(text))) {
    const close = `\\end{${m[1]}${m[2]}}`;
    const end = text.indexOf(close, m.index + m[0].length);
    if (end < 0) continue;
    if (m.index > at) segments.push({ kind: "text", content: text.slice(at, m.index) });
    segments.push({ kind: "rich", content: text.slice(m.index, end + close.length) });
    at = end + close.length;
    RICH_OPEN.lastIndex = at;
  }
  if (at < text.length || segments.length === 0) segments.push({ kind: "text", content: text.slice(at) });
  return segments;
}

export function hasRichOrImages(text: string): boolean {
  return splitRichBlocks(text).some((s) => s.kind === "rich") || new RegExp(GRAPHICS.source).test(text);
}

// A text segment cut at each \includegraphics.
export function splitImages(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let at = 0;
  for (const m of text.matchAll(GRAPHICS)) {
    const i = m.index ?? 0;
    if (i > at) parts.push({ kind: "text", content: text.slice(at, i) });
    parts.push({ kind: "image", path: mediaPath(m[1]) });
    at = i + m[0].length;
  }
  if (at < text.length || parts.length === 0) parts.push({ kind: "text", content: text.slice(at) });
  return parts;
}

// Table rules that KaTeX's arrays lack become \hline; partial rules are dropped.
export function rewriteFormula(f: string): string {
  return f
    .replace(/\\(?:toprule|midrule|bottomrule)(?![a-zA-Z])(?:\s*\[[^\]]*\])?/g, "\\hline")
    .replace(/\\(?:cmidrule|cline)(?![a-zA-Z])\*?(?:\s*\[[^\]]*\])?(?:\s*\([^)]*\))?\s*\{[^}]*\}/g, "");
}

export function renderFormula(formula: string, display: boolean): string {
  try {
    return katex.renderToString(rewriteFormula(formula), {
      displayMode: display,
      throwOnError: false,
      trust: false,
      strict: "ignore",
      output: "htmlAndMathml",
    });
  } catch {
    return `<code class="kv-math-source">${escapeHtml(formula)}</code>`;
  }
}

const CIRCLED = "①②③④⑤⑥⑦⑧⑨⑩⑪⑫⑬⑭⑮";

// The display tree of a text part. Leaves hold source characters as they are; they become text
// nodes (or, in textToHtml, escaped text), never markup.
export type Inline =
  | { t: "text"; s: string }
  | { t: "mark"; s: string }
  | { t: "br" }
  | { t: "strong" | "em" | "u" | "zhu" | "score"; children: Inline[] }
  | { t: "math"; tex: string; display: boolean };

const WRAPPERS: Record<string, "strong" | "em" | "u" | "zhu" | "score"> = {
  textbf: "strong",
  emph: "em",
  textit: "em",
  underline: "u",
  zhu: "zhu",
  score: "score",
};

function queryWords(query: string | undefined): string[] {
  if (!query) return [];
  const words = [...new Set(query.toLowerCase().split(/\s+/).filter(Boolean))];
  return words.sort((a, b) => b.length - a.length);
}

function queryPattern(query: string | undefined): RegExp | undefined {
  const words = queryWords(query);
  if (words.length === 0) return undefined;
  return new RegExp(words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|"), "gi");
}

// Splits plain characters into text and marked stretches.
function marked(s: string, pattern: RegExp | undefined): Inline[] {
  if (!pattern) return [{ t: "text", s }];
  const out: Inline[] = [];
  let at = 0;
  for (const m of s.matchAll(pattern)) {
    const i = m.index ?? 0;
    if (i > at) out.push({ t: "text", s: s.slice(at, i) });
    out.push({ t: "mark", s: m[0] });
    at = i + m[0].length;
  }
  if (at < s.length) out.push({ t: "text", s: s.slice(at) });
  return out;
}

// The brace group opening at `open` (a "{"): its inside and the index after it, braces nested.
function braceGroup(text: string, open: number): { inside: string; next: number } | undefined {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === "{") depth++;
    else if (text[i] === "}" && --depth === 0) return { inside: text.slice(open + 1, i), next: i + 1 };
  }
  return undefined;
}

// The text commands of a plain stretch.
function plainInlines(text: string, pattern: RegExp | undefined): Inline[] {
  const out: Inline[] = [];
  let buf = "";
  const flush = () => {
    if (buf) out.push(...marked(buf, pattern));
    buf = "";
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\\") {
      const name = /^[a-zA-Z]+/.exec(text.slice(i + 1, i + 40))?.[0] ?? "";
      const after = i + 1 + name.length;
      const wrap = WRAPPERS[name];
      if (wrap && text[after] === "{") {
        const g = braceGroup(text, after);
        if (g) {
          flush();
          out.push({ t: wrap, children: plainInlines(g.inside, pattern) });
          i = g.next;
          continue;
        }
      }
      if (name === "circlednumber" && text[after] === "{") {
        const g = braceGroup(text, after);
        if (g) {
          const v = /^\s*\d+\s*$/.test(g.inside) ? Number(g.inside) : NaN;
          buf += v >= 1 && v <= 15 ? CIRCLED[v - 1] : `(${g.inside})`;
          i = g.next;
          continue;
        }
      }
      if (name === "quad" || text[i + 1] === "," || text[i + 1] === " ") {
        buf += " ";
        i += name === "quad" ? 5 : 2;
        continue;
      }
      if (text[i + 1] === "\\") {
        flush();
        out.push({ t: "br" });
        i += 2;
        continue;
      }
    }
    if (c === "~") {
      buf += " ";
      i++;
      continue;
    }
    if (c === "\n" || c === "\r") {
      flush();
      out.push({ t: "br" });
      i += c === "\r" && text[i + 1] === "\n" ? 2 : 1;
      continue;
    }
    buf += c;
    i++;
  }
  flush();
  return out;
}

const DELIMITERS: [string, string, boolean][] = [
  ["\\[", "\\]", true],
  ["\\(", "\\)", false],
  ["$$", "$$", true],
  ["$", "$", false],
];

// The display tree of one text part: formulas, then the text commands of the stretches between.
export function textInlines(text: string, query?: string): Inline[] {
  const pattern = queryPattern(query);
  const out: Inline[] = [];
  let plain = "";
  const flush = () => {
    if (plain) out.push(...plainInlines(plain, pattern));
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    let done = false;
    for (const [open, close, display] of DELIMITERS) {
      if (!text.startsWith(open, i)) continue;
      const end = text.indexOf(close, i + open.length);
      if (end < 0) continue;
      flush();
      out.push({ t: "math", tex: text.slice(i + open.length, end), display });
      i = end + close.length;
      done = true;
      break;
    }
    if (!done) plain += text[i++];
  }
  flush();
  return out;
}

const TAGS = { strong: "strong", em: "em", u: "u" } as const;

export function inlinesToHtml(nodes: Inline[]): string {
  return nodes
    .map((n) => {
      switch (n.t) {
        case "text":
          return escapeHtml(n.s);
        case "mark":
          return `<mark class="kv-mark">${escapeHtml(n.s)}</mark>`;
        case "br":
          return "<br>";
        case "math":
          return renderFormula(n.tex, n.display);
        case "zhu":
          return `<span class="zhu">（${inlinesToHtml(n.children)}）</span>`;
        case "score":
          return `<span class="score">（${inlinesToHtml(n.children)} 分）</span>`;
        default:
          return `<${TAGS[n.t]}>${inlinesToHtml(n.children)}</${TAGS[n.t]}>`;
      }
    })
    .join("");
}

// The HTML of a text part (mathematics through KaTeX, text commands, search marks), for
// consumers that need a string; the window itself renders the same tree as nodes.
export function textToHtml(text: string, query?: string): string {
  return inlinesToHtml(textInlines(text, query));
}

export function plainTextToHtml(text: string, query?: string): string {
  return inlinesToHtml(plainInlines(text, queryPattern(query)));
}

// Where a text cut short stops being whole: before an unclosed formula or brace group, and
// before a last command or Latin word that the cut may have split.
export function wholeEnd(text: string): number {
  let depth = 0;
  let groupOpen = -1;
  let formulaOpen = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "\\") {
      const next = text[i + 1];
      if ((next === "(" || next === "[") && formulaOpen < 0) formulaOpen = i;
      else if ((next === ")" || next === "]") && formulaOpen >= 0 && text[formulaOpen] === "\\") formulaOpen = -1;
      i++;
      continue;
    }
    if (c === "$" && (formulaOpen < 0 || text[formulaOpen] === "$")) {
      if (formulaOpen < 0) formulaOpen = text[i + 1] === "$" ? (i++, i - 1) : i;
      else {
        if (text[i + 1] === "$") i++;
        formulaOpen = -1;
      }
    } else if (c === "{") {
      if (depth++ === 0) groupOpen = i;
    } else if (c === "}" && depth > 0) depth--;
  }
  let end = text.length;
  if (formulaOpen >= 0) end = Math.min(end, formulaOpen);
  if (depth > 0) end = Math.min(end, groupOpen);
  let cut = text.slice(0, end);
  // A command whose argument was dropped goes with it; so does a last Latin word or number.
  cut = cut.replace(/\\[A-Za-z]*$/, "");
  if (end === text.length) cut = cut.replace(/[A-Za-z0-9\\]+$/, "");
  return cut.length;
}

/** The beginning of question text for a short line (a list row, a title): at most `limit`
 *  characters, cut where a reader can stop (never inside a formula, a brace group, a command or
 *  a word) and followed by "…" when anything was left out. */
export function cutSource(text: string, limit: number): string {
  const chars = [...text];
  if (chars.length <= limit) return text;
  const head = chars.slice(0, limit).join("");
  return `${head.slice(0, wholeEnd(head)).trimEnd()}…`;
}

const KIND_OF: Record<string, MediaItem["kind"]> = {};
for (const e of ["png", "jpg", "jpeg", "gif", "svg", "webp", "pdf"]) KIND_OF[e] = "image";
for (const e of ["mp3", "m4a", "wav", "aac", "flac", "ogg"]) KIND_OF[e] = "audio";
for (const e of ["mp4", "mov", "m4v", "webm", "mkv", "avi"]) KIND_OF[e] = "video";

export function mediaKindOf(filename: string): MediaItem["kind"] {
  const dot = filename.lastIndexOf(".");
  return (dot >= 0 && KIND_OF[filename.slice(dot + 1).toLowerCase()]) || "image";
}

const graphicsPaths = (text: string) => [...text.matchAll(GRAPHICS)].map((m) => m[1]);

// The media of a question for its gallery: META media, then the images of the source (outside
// comments), then those of the analysis blocks; each file once.
export function questionMedia(question: Pick<QuestionView, "media" | "raw" | "analysis">): MediaItem[] {
  const paths = [
    ...question.media,
    ...graphicsPaths(blankTexComments(question.raw)),
    ...question.analysis.flatMap((a) => (a.type === "text" ? graphicsPaths(a.content) : [a.content])),
  ];
  const seen = new Set<string>();
  const items: MediaItem[] = [];
  for (const p of paths) {
    const filename = mediaPath(p);
    if (filename === "") continue;
    const key = filename.replace(/^(\.\/)?assets\//, "");
    if (seen.has(key)) continue;
    seen.add(key);
    items.push({ filename, kind: mediaKindOf(filename) });
  }
  return items;
}
