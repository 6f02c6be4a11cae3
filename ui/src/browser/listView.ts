// How the result list shows its questions, and the drag data a question row gives.

export type ListView = "list" | "compact" | "card" | "waterfall";
const VIEW_CYCLE: readonly ListView[] = ["list", "compact", "card", "waterfall"];

/** 排列方式 cycles list → compact → card → waterfall → list. */
export function nextView(view: ListView): ListView {
  return VIEW_CYCLE[(VIEW_CYCLE.indexOf(view) + 1) % VIEW_CYCLE.length];
}

/** The drag data type of a question row. */
export const QUESTION_DRAG = "application/x-kovrin-question";
