// The state of a review run without a screen: the queue of inbox item ids, the current item, the
// outcome of every processed item, the armed discard, and the end of a round. The run screen
// feeds it the outcomes of the pane's actions and the keys the user presses; its controller holds
// the run and reads the inbox again when the skipped items are run again.
//
//   let s = startRun(["pending:a", "pending:b"]);
//   s = runReducer(s, { type: "settle", id: "pending:a", outcome: "approved" });   // now on b
//   const action = runKeyAction({ key: "d", ctrlKey: false, metaKey: false, repeat: false, typing: false }, s);
//
//   const run = new ReviewRunController({ invoke, libPath, toast, t }, ids, startId);
//   run.dispatch({ type: "move", delta: 1 });
//   await run.restartSkipped();     // those the inbox still holds, or the end of the run
import type { Invoke } from "../../ipc/commands";
import { Controller, Latest, type Telling } from "../../shared/controller";
export type RunOutcome = "approved" | "discarded" | "skipped" | "resplit";

export type RunPhase = "reviewing" | "roundDone" | "ended";

export interface RunState {
  queue: readonly string[];
  index: number;
  outcomes: Readonly<Record<string, RunOutcome>>;
  discardArmed: boolean;
  phase: RunPhase;
  /** Set when a restart of the skipped items found none of them left. */
  notice: "restartSkippedGone" | null;
}

export type RunEvent =
  | { type: "settle"; id: string; outcome: RunOutcome }
  | { type: "move"; delta: -1 | 1 }
  | { type: "select"; id: string }
  | { type: "armDiscard" }
  | { type: "disarm" }
  /** `present`: the ids the inbox still holds. */
  | { type: "restartSkipped"; present: ReadonlySet<string> }
  | { type: "leave" };

export function startRun(ids: readonly string[]): RunState {
  const queue = [...new Set(ids)];
  return { queue, index: 0, outcomes: {}, discardArmed: false, phase: queue.length === 0 ? "roundDone" : "reviewing", notice: null };
}

export const currentId = (s: RunState): string | undefined => (s.phase === "reviewing" ? s.queue[s.index] : undefined);

export const isSettled = (s: RunState, id: string): boolean => s.outcomes[id] !== undefined;

/** The count of each outcome of the round. */
export function outcomeCounts(s: RunState): Record<RunOutcome, number> {
  const out: Record<RunOutcome, number> = { approved: 0, discarded: 0, skipped: 0, resplit: 0 };
  for (const id of s.queue) {
    const o = s.outcomes[id];
    if (o) out[o] += 1;
  }
  return out;
}

// The next unprocessed item after `from`, else the first unprocessed one before it.
function nextOpen(queue: readonly string[], outcomes: Readonly<Record<string, RunOutcome>>, from: number): number | undefined {
  for (let i = from + 1; i < queue.length; i++) if (!outcomes[queue[i]]) return i;
  for (let i = 0; i <= Math.min(from, queue.length - 1); i++) if (!outcomes[queue[i]]) return i;
  return undefined;
}

export function runReducer(s: RunState, e: RunEvent): RunState {
  if (s.phase === "ended") return s;
  switch (e.type) {
    case "settle": {
      // A reply for an item of another round, or one already processed, changes nothing.
      if (!s.queue.includes(e.id) || isSettled(s, e.id)) return s;
      const outcomes = { ...s.outcomes, [e.id]: e.outcome };
      if (s.phase !== "reviewing" || s.queue[s.index] !== e.id) return { ...s, outcomes };
      const next = nextOpen(s.queue, outcomes, s.index);
      if (next === undefined) return { ...s, outcomes, discardArmed: false, phase: "roundDone" };
      return { ...s, outcomes, index: next, discardArmed: false };
    }
    case "move": {
      if (s.phase !== "reviewing") return s;
      const index = Math.min(Math.max(s.index + e.delta, 0), s.queue.length - 1);
      return { ...s, index, discardArmed: false };
    }
    case "select": {
      const index = s.queue.indexOf(e.id);
      if (s.phase !== "reviewing" || index < 0) return s;
      return { ...s, index, discardArmed: false };
    }
    case "armDiscard": {
      const id = currentId(s);
      return id === undefined || isSettled(s, id) ? s : { ...s, discardArmed: true };
    }
    case "disarm":
      return s.discardArmed ? { ...s, discardArmed: false } : s;
    case "restartSkipped": {
      if (s.phase !== "roundDone") return s;
      const again = s.queue.filter((id) => s.outcomes[id] === "skipped" && e.present.has(id));
      if (again.length === 0) return { ...s, phase: "ended", discardArmed: false, notice: "restartSkippedGone" };
      return { queue: again, index: 0, outcomes: {}, discardArmed: false, phase: "reviewing", notice: null };
    }
    case "leave":
      return { ...s, phase: "ended", discardArmed: false };
  }
}

export type RunKeyAction = "approve" | "armDiscard" | "discard" | "skip" | "prev" | "next" | "leave";

export interface RunKey {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  repeat: boolean;
  /** The focus is in a text field or editor: only the chord and Escape count there. */
  typing: boolean;
}

/** What a key press does in the run; null for a key the run leaves alone. */
export function runKeyAction(k: RunKey, s: RunState): RunKeyAction | null {
  if (k.key === "Escape") return "leave";
  if (s.phase !== "reviewing") return null;
  const id = currentId(s);
  const open = id !== undefined && !isSettled(s, id);
  if (k.key === "Enter" && (k.ctrlKey || k.metaKey)) return open && !k.repeat ? "approve" : null;
  if (k.typing || k.ctrlKey || k.metaKey) return null;
  switch (k.key) {
    case "ArrowLeft":
      return "prev";
    case "ArrowRight":
      return "next";
    case "d":
    case "D":
      // A held key repeats: only a second press discards.
      if (!open || k.repeat) return null;
      return s.discardArmed ? "discard" : "armDiscard";
    case "s":
    case "S":
    case " ":
      return open && !k.repeat ? "skip" : null;
    default:
      return null;
  }
}

export interface ReviewRunControllerState {
  run: RunState;
  /** The inbox is read again to run the skipped items again. */
  restarting: boolean;
}

export interface ReviewRunDeps extends Telling {
  invoke: Invoke;
  libPath: string;
}

export class ReviewRunController extends Controller<ReviewRunControllerState, ReviewRunDeps> {
  private readonly reads = new Latest();

  /** A run over `ids`, beginning with `startId` when it is one of them. */
  constructor(deps: ReviewRunDeps, ids: readonly string[], startId?: string) {
    const run = startRun(ids);
    super({ run: startId && run.queue.includes(startId) ? runReducer(run, { type: "select", id: startId }) : run, restarting: false }, deps);
  }

  dispatch = (e: RunEvent): void => {
    this.set({ run: runReducer(this.state().run, e) });
  };

  /** Runs the skipped items again, those the inbox still holds; an unreadable inbox is told and
   *  the round stays done. */
  restartSkipped(): Promise<void> {
    const { invoke, libPath } = this.d;
    return this.runLoad(this.reads, () => invoke("inbox_list", { libPath }), {
      done: (rows) => this.dispatch({ type: "restartSkipped", present: new Set(rows.map((r) => r.id)) }),
      fail: "import:inbox.loadFailed",
      loading: "restarting",
    }).then(() => undefined);
  }
}
