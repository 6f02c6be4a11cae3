// The characters an exported paper or handout lacks, as the back end's warnings tell them: TeX
// leaves a character that none of the document's fonts has out of the page, and the export says
// which question (by its number on the paper, or its label in the handout, and its id) holds
// which characters, or that the document's own texts (titles, notes) hold them.
//
//   const lack = missingCharactersOf(result.warnings[0]);
//   // { where: "question", number: 1, label: null, qid: "q-1", characters: "“🀄”（U+1F004）" }

export interface MissingCharacters {
  /** A question's text, or the document's own texts (its titles, notes and headings). */
  where: "question" | "own";
  number: number | null;
  label: string | null;
  qid: string | null;
  /** The characters as the warning names them, each quoted with its code. */
  characters: string;
}

const PAPER_QUESTION = /^\[W_MISSING_CHAR\] 第 (\d+) 题（([^）]+)）里的(.+)在试卷的字体里没有/;
const PAPER_OWN = /^\[W_MISSING_CHAR\] 试卷标题、说明或大题标题里的(.+)在试卷的字体里没有/;
const HANDOUT_OWN = /^\[W_MISSING_CHAR\] 讲义标题、小标题或知识梳理里的(.+)在讲义的字体里没有/;
const HANDOUT_QUESTION = /^\[W_MISSING_CHAR\] (.+?)（([^）]+)）里的(.+)在讲义的字体里没有/;

/** The missing characters a warning tells of; null for any other warning. */
export function missingCharactersOf(warning: string): MissingCharacters | null {
  let m = PAPER_QUESTION.exec(warning);
  if (m) return { where: "question", number: Number(m[1]), label: null, qid: m[2], characters: m[3] };
  m = PAPER_OWN.exec(warning) ?? HANDOUT_OWN.exec(warning);
  if (m) return { where: "own", number: null, label: null, qid: null, characters: m[1] };
  m = HANDOUT_QUESTION.exec(warning);
  if (m) return { where: "question", number: null, label: m[1], qid: m[2], characters: m[3] };
  return null;
}
