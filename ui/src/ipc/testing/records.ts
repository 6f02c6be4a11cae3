// Whole answers of the commands for tests: each record filled in with plain values, the fields a
// test cares about given by it.
//
//   back.on("import_stage_texts", () => ({ candidates: [candidateQuestion({ item_id: "p1" })], failures: [] }));
import type { CandidateQuestion, InboxItem } from "../generated/commands";

/** A staged candidate: a pending text of unknown type with nothing found against it. */
export function candidateQuestion(over: Partial<CandidateQuestion> = {}): CandidateQuestion {
  return {
    item_id: "c1",
    tex: "\\begin{question}\n题\n\\end{question}\n",
    confidence: 1,
    source_type: "text",
    source_ref: "",
    status: "pending",
    created_at: "2026-01-01T00:00:00Z",
    lint: [],
    ...over,
  };
}

/** An inbox row: a pending item without a candidate unless one is given. */
export function inboxItem(over: Partial<InboxItem> = {}): InboxItem {
  return {
    id: "pending:c1",
    origin: "pending",
    status: "pending",
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    ...over,
  };
}
