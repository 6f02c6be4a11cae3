// A whole question as the pieces a reader sees: the stem, each choice, the answers of the blanks,
// each sub-question with its own pieces, the solution and each analysis. A piece has a key that
// names its place in the question, so two versions of one question can be compared piece by
// piece and the pieces that differ marked on both sides.
//
//   const parts = questionParts(parseQuestion(text));  // [{ key: "stem", tex: "…" }, { key: "choice.0", … }, …]
//   const changed = changedParts(parts, questionParts(parseQuestion(other)));  // Set { "problem.1.stem" }
import type { AnalysisBlock, QuestionView, SubQuestion } from "../model/questionSource";

const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

/** The choice letter of option `i` (A, B, …; past Z its number). */
export const choiceLetter = (i: number): string => LETTERS[i] ?? String(i + 1);

/** The heading of an analysis block: its label, else the kind of analysis it is. */
export function analysisHeading(block: AnalysisBlock, t: (key: string, values?: Record<string, unknown>) => string): string {
  if (block.label) return t("library:detail.analysisLabel", { label: block.label });
  return t(block.type === "audio" ? "library:detail.analysisAudio" : block.type === "video" ? "library:detail.analysisVideo" : "library:detail.analysisText");
}

export interface QuestionPart {
  /** Where the piece sits: "stem", "choice.0", "blanks", "problem.1.stem", "problem.1.solution", "solution", "analysis.0", … */
  key: string;
  /** What the piece holds; a choice's text is preceded by "*" when it is marked correct. */
  tex: string;
}

function ownParts(part: SubQuestion, prefix: string): QuestionPart[] {
  const out: QuestionPart[] = [{ key: `${prefix}stem`, tex: part.stem }];
  part.choices.forEach((c, i) => out.push({ key: `${prefix}choice.${i}`, tex: `${c.correct ? "*" : ""}${c.text}` }));
  if (part.blanks.some((b) => b.trim() !== "")) out.push({ key: `${prefix}blanks`, tex: part.blanks.join("；") });
  return out;
}

/** The pieces of `q` in reading order; empty pieces (no stem, no solution) are left out. */
export function questionParts(q: QuestionView): QuestionPart[] {
  const out = ownParts(q, "");
  q.problems.forEach((p, i) => {
    out.push(...ownParts(p, `problem.${i}.`));
    if (p.solution !== undefined) out.push({ key: `problem.${i}.solution`, tex: p.solution });
  });
  if (q.solution !== undefined) out.push({ key: "solution", tex: q.solution });
  q.analysis.forEach((a, i) => out.push({ key: `analysis.${i}`, tex: `${a.type}:${a.label ?? ""}\n${a.content}` }));
  return out.filter((p) => !p.key.endsWith("stem") || p.tex.trim() !== "");
}

/** The keys of the pieces that differ between two versions: held by one only, or with other text. */
export function changedParts(a: readonly QuestionPart[], b: readonly QuestionPart[]): Set<string> {
  const other = new Map(b.map((p) => [p.key, p.tex]));
  const changed = new Set<string>();
  for (const p of a) if (other.get(p.key) !== p.tex) changed.add(p.key);
  const own = new Set(a.map((p) => p.key));
  for (const p of b) if (!own.has(p.key)) changed.add(p.key);
  return changed;
}
