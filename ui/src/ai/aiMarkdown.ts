// The prompts ask the model for Markdown with LaTeX formulas; a result waiting for the teacher is
// read as such: headings, paragraphs, bullet and numbered lists, fenced code and bold, the
// formulas typeset as in question text. Everything stays text: no HTML of the reply is ever
// taken as markup.
//
//   markdownBlocks("**思路**：$1\\in A$\n\n- 第一步")
//   // [{ kind: "p", inlines: [strong "思路", text "：", math "1\\in A"] }, { kind: "ul", items: [...] }]
import { textInlines, type Inline } from "../render/questionText";

export type MarkdownBlock =
  | { kind: "h"; level: number; inlines: Inline[] }
  | { kind: "p"; inlines: Inline[] }
  | { kind: "ul" | "ol"; items: Inline[][] }
  | { kind: "code"; text: string };

const HEADING = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const BULLET = /^\s*[-*+]\s+(.*)$/;
const NUMBERED = /^\s*\d{1,9}(?:[.)]\s+|、\s*)(.*)$/;
const FENCE = /^\s{0,3}(```|~~~)/;

/** A line's inlines: formulas and text commands as in question text, then "**" pairs as bold. */
export function markdownInlines(line: string): Inline[] {
  return boldPairs(textInlines(line));
}

// Bold may hold formulas, so the "**" pairs are found across the pieces of a line; an unpaired
// "**" stays as it was written.
function boldPairs(nodes: Inline[]): Inline[] {
  const out: Inline[] = [];
  let open: Inline[] | null = null;
  const put = (n: Inline) => (open ?? out).push(n);
  for (const n of nodes) {
    if (n.t !== "text" || !n.s.includes("**")) {
      put(n);
      continue;
    }
    const parts = n.s.split("**");
    parts.forEach((s, i) => {
      if (i > 0) {
        if (open) {
          out.push(open.length > 0 ? { t: "strong", children: open } : { t: "text", s: "****" });
          open = null;
        } else {
          open = [];
        }
      }
      if (s) put({ t: "text", s });
    });
  }
  if (open) out.push({ t: "text", s: "**" }, ...(open as Inline[]));
  return out;
}

// A paragraph inside a display formula ("$$" opened and not yet closed) goes on whatever
// its next line looks like.
const openDisplay = (lines: readonly string[]) => (lines.join("\n").split("$$").length - 1) % 2 === 1;

/** The blocks of a Markdown text. */
export function markdownBlocks(text: string): MarkdownBlock[] {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  // Paragraphs and items gather their lines first: a formula may run over several of them.
  type Raw = { kind: "h"; level: number; text: string } | { kind: "p"; lines: string[] } | { kind: "ul" | "ol"; items: string[][] } | { kind: "code"; text: string };
  const raw: Raw[] = [];
  let para: string[] | null = null;
  let list: { kind: "ul" | "ol"; items: string[][] } | null = null;
  const end = () => {
    para = null;
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (para && openDisplay(para)) {
      (para as string[]).push(line);
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      end();
      const body: string[] = [];
      while (++i < lines.length && !lines[i].trimStart().startsWith(fence[1])) body.push(lines[i]);
      raw.push({ kind: "code", text: body.join("\n") });
      continue;
    }
    if (line.trim() === "") {
      end();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      end();
      raw.push({ kind: "h", level: heading[1].length, text: heading[2] });
      continue;
    }
    const bullet = BULLET.exec(line);
    const item = bullet ?? NUMBERED.exec(line);
    if (item) {
      const kind = bullet ? "ul" : "ol";
      para = null;
      if (!list || list.kind !== kind) {
        list = { kind, items: [] };
        raw.push(list);
      }
      list.items.push([item[1]]);
      continue;
    }
    if (list && /^\s+\S/.test(line)) {
      // An indented line goes on with the item above it.
      (list as { items: string[][] }).items.at(-1)!.push(line.trim());
      continue;
    }
    list = null;
    if (!para) {
      para = [];
      raw.push({ kind: "p", lines: para });
    }
    (para as string[]).push(line);
  }
  return raw.map((b): MarkdownBlock => {
    switch (b.kind) {
      case "h":
        return { kind: "h", level: b.level, inlines: markdownInlines(b.text) };
      case "p":
        return { kind: "p", inlines: markdownInlines(b.lines.join("\n")) };
      case "code":
        return b;
      default:
        return { kind: b.kind, items: b.items.map((item) => markdownInlines(item.join("\n"))) };
    }
  });
}
