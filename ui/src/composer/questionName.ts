// A question as a teacher knows it in a sentence: by its place (its number on the paper, or its
// label in a handout such as "练习 2") and the start of its stem, never by its id. The live
// preview's failures, the exported paper's road note and the handout's block outline all name
// their questions this way.
//
//   questionName(t, paperLabel(t, 3), view?.stem)   // "第 3 题（“已知函数 f(x)=x^2…”）"
import { cutSource, splitImages } from "../render/questionText";

type Translate = (key: string, values?: Record<string, unknown>) => string;

/** How much of a stem a sentence quotes, in characters of the source. */
export const STEM_START_CHARS = 20;

/** The start of a stem for a sentence: on one line, without its pictures, cut where a reader can
 *  stop (a formula kept whole or left out) and its formulas without their delimiters; "" for a
 *  stem of nothing but pictures or space. A line break or space between two Chinese characters
 *  is none, as on paper; paragraphs are joined by a space. */
export function stemStart(stem: string): string {
  const line = splitImages(stem)
    .map((p) => (p.kind === "text" ? p.content : ""))
    .join("")
    .split(/\n\s*\n/)
    .map((para) => para.replace(/\s+/g, " ").replace(/(?<=[^\x00-\x7F]) (?=[^\x00-\x7F])/g, "").trim())
    .filter((para) => para !== "")
    .join(" ");
  if (line === "") return "";
  return cutSource(line, STEM_START_CHARS)
    .replace(/\\[()[\]]|\$/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

/** The label of the question at `number` on the paper: "第 3 题". */
export function paperLabel(t: Translate, number: number): string {
  return t("exam:questionName.onPaper", { number });
}

/** "<label>（“<stem start>”）", or the label alone while the stem is not known or says nothing. */
export function questionName(t: Translate, label: string, stem: string | undefined): string {
  const start = stem === undefined ? "" : stemStart(stem);
  return start === "" ? label : t("exam:questionName.withStem", { label, stem: start });
}

/** The place of `qid` on a paper: the number of its first item, counted across the groups. */
export function paperNumber(plan: { groups: { items: { qid: string }[] }[] }, qid: string): number | null {
  let n = 0;
  for (const g of plan.groups) {
    for (const it of g.items) {
      n++;
      if (it.qid === qid) return n;
    }
  }
  return null;
}
