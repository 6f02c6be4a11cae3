// The reads of questions the browser's panes show, apart from their drawing: the detail pane's
// question (read with `get_questions`, parsed in the page) and the stems of the basket drawer and
// the whiteboard. Only the newest read of each counts: a reply for a question no longer shown,
// or for a basket that changed since, changes nothing.
//
//   const detail = new DetailController({ invoke });
//   await detail.load("q-1");       // state().loaded: loading, the question, missing or failed
//   const stems = new StemsController({ invoke, onFailure });
//   await stems.load(["q-1", "q-2"]); // state().items, each question read once
import type { Invoke } from "../ipc/commands";
import { parseQuestion, type QuestionView } from "../model/questionSource";
import { Controller, Latest } from "../shared/controller";
import { stemItems, type StemItem } from "./StemList";

export type Loaded = { kind: "loading" } | { kind: "question"; question: QuestionView } | { kind: "missing" } | { kind: "failed"; detail: string };

export class DetailController extends Controller<{ loaded: Loaded }, { invoke: Invoke }> {
  private readonly reads = new Latest();

  constructor(deps: { invoke: Invoke }) {
    super({ loaded: { kind: "loading" } }, deps);
  }

  /** Reads the question (again after a save): the one shown stays until its new text is read;
   *  another one shows as loading first. */
  async load(questionId: string): Promise<void> {
    const l = this.state().loaded;
    if (!(l.kind === "question" && l.question.id === questionId)) this.set({ loaded: { kind: "loading" } });
    await this.runLoad(this.reads, () => this.d.invoke("get_questions", { ids: [questionId] }), {
      done: (records) => {
        const record = Array.isArray(records) ? (records[0] as { raw?: unknown } | undefined) : undefined;
        this.set({ loaded: typeof record?.raw === "string" ? { kind: "question", question: parseQuestion(record.raw) } : { kind: "missing" } });
      },
      failed: (e) => this.set({ loaded: { kind: "failed", detail: this.words(e) } }),
    });
  }
}

export interface StemsState {
  /** The stems read so far, by question id. */
  items: ReadonlyMap<string, StemItem>;
  /** The newest read has ended, answered or not. */
  settled: boolean;
}

export interface StemsDeps {
  invoke: Invoke;
  /** A read that failed (the basket tells it; the whiteboard shows no stem). */
  onFailure?: (error: unknown) => void;
}

export class StemsController extends Controller<StemsState, StemsDeps> {
  private readonly reads = new Latest();

  constructor(deps: StemsDeps) {
    super({ items: new Map(), settled: false }, deps);
  }

  /** Reads the stems of `ids` not read yet; those read before are kept. */
  async load(ids: readonly string[]): Promise<void> {
    const missing = ids.filter((id) => !this.state().items.has(id));
    if (missing.length === 0) return;
    this.set({ settled: false });
    await this.runLoad(this.reads, () => this.d.invoke("get_questions", { ids: missing }), {
      done: (records) => {
        const items = new Map(this.state().items);
        for (const s of stemItems(records)) items.set(s.id, s);
        this.set({ items, settled: true });
      },
      failed: (e) => {
        this.set({ settled: true });
        this.d.onFailure?.(e);
      },
    });
  }

  /** No read asked for so far changes anything any more (the pane goes). */
  drop(): void {
    this.reads.drop();
  }
}
