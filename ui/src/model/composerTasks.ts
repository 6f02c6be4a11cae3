// The composer's timed work, apart from any screen: the draft autosave (1 s after the last
// change, saves chained one after another) and the delays of the autosave and the live preview.
//
//   const saver = new DraftAutosaver((plan) => invoke("save_exam_draft", …), onState);
//   saver.changed(plan);          // on every change; one save 1 s after the last
import { draftWorthSaving, planKey, type ExamPlan } from "./examPlan";

export const AUTOSAVE_DELAY_MS = 1000;
export const PREVIEW_DELAY_MS = 250;

export type SaveStatus = "idle" | "saving" | "saved" | "failed";

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * Saves the plan as a draft 1 s after it last changed, when it differs from the last saved
 * form. Saves run one after another; the first reply's exam id is handed back so that the
 * composer puts it into the plan (and later saves carry it). `reset` (another draft opened,
 * the composer closed) cancels what is pending and drops the replies still on their way.
 */
export class DraftAutosaver {
  private timer: unknown = null;
  private chain: Promise<void> = Promise.resolve();
  private lastSavedKey: string | null = null;
  private generation = 0;
  private examId: string | null = null;

  constructor(
    private readonly save: (plan: ExamPlan) => Promise<{ examId: string }>,
    private readonly report: (status: SaveStatus, error?: unknown, examId?: string) => void,
    private readonly timers: Timers = realTimers,
    private readonly delayMs = AUTOSAVE_DELAY_MS,
  ) {}

  /** The plan as it now stands; `saved` marks a plan that needs no save (a loaded draft). */
  changed(plan: ExamPlan, saved = false): void {
    if (saved) {
      this.lastSavedKey = planKey(plan);
      this.examId = plan.examId ?? null;
      return;
    }
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.enqueue(plan);
    }, this.delayMs);
  }

  private enqueue(plan: ExamPlan): void {
    const generation = this.generation;
    this.chain = this.chain.then(async () => {
      if (generation !== this.generation || !draftWorthSaving(plan, this.lastSavedKey)) return;
      this.report("saving");
      try {
        const reply = await this.save({ ...plan, examId: plan.examId ?? this.examId ?? undefined });
        if (generation !== this.generation) return;
        this.lastSavedKey = planKey(plan);
        this.examId = reply.examId;
        this.report("saved", undefined, reply.examId);
      } catch (error) {
        if (generation !== this.generation) return;
        this.report("failed", error);
      }
    });
  }

  /** Cancels the pending save and ignores replies still to come. */
  reset(next: ExamPlan | null = null): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.generation++;
    this.lastSavedKey = next ? planKey(next) : null;
    this.examId = next?.examId ?? null;
  }

  /** Resolves when every save asked for so far has finished. */
  idle(): Promise<void> {
    return this.chain;
  }
}
