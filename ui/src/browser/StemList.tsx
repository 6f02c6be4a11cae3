// What the list shows of a question (its sources from `get_questions`, parsed in the
// interface) and the list's orders.
import { parseQuestion, type QuestionView } from "../model/questionSource";

export interface StemItem {
  id: string;
  type: string;
  stem: string;
  /** The whole question, for what a card shows beyond its stem. */
  view?: QuestionView;
}

export function stemItems(records: unknown): StemItem[] {
  if (!Array.isArray(records)) return [];
  return records.flatMap((r): StemItem[] => {
    const o = r as { qid?: unknown; raw?: unknown } | null;
    if (!o || typeof o.qid !== "string" || typeof o.raw !== "string") return [];
    const q = parseQuestion(o.raw);
    return [{ id: o.qid, type: q.type, stem: q.stem, view: q }];
  });
}

/** The list's orders: default (""), relevance, newest, difficulty and accuracy high to low. */
export const SORTS = [
  { value: "", label: "common:toolbar.sortDefault" },
  { value: "relevance", label: "common:toolbar.sortRelevance" },
  { value: "time", label: "common:toolbar.sortTime" },
  { value: "difficulty", label: "common:toolbar.sortDifficulty" },
  { value: "accuracy", label: "common:toolbar.sortAccuracy" },
] as const;
export type Sort = (typeof SORTS)[number]["value"];
