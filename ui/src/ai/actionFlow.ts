// One AI action at a time: a request while another runs or while a result waits for the user
// is refused with a hint; a finished action's result waits until it is applied or dismissed.
// A running action can be given up: the wait ends at once and its late reply is dropped (the
// provider's call itself runs on to its end in the back end).
// The screens give the flow their toasts, telemetry and scene notification.
import { captureTelemetry } from "../ipc/invoke";
import type { QuestionView } from "../model/questionSource";
import { readAiError } from "./aiError";
import { applyAiResult, runAiAction, type AiPurpose, type AiResult, type LibraryMeta } from "./actions";

export interface AiFlowHooks {
  /** A catalogue key shown as a short hint or loading toast. */
  hint(key: string): void;
  /** The loading toast ends. */
  done(): void;
  /** A failure's detail text. */
  error(text: string): void;
  /** The result is ready (the `ai` scene notification). */
  ready?(result: AiResult): void;
  applied?(question: QuestionView): void;
}

export interface PendingResult {
  question: QuestionView;
  result: AiResult;
}

/** The detail text of a failure, an AI failure read as the AI errors are ("[E-EXT-AI-…]" dropped). */
export function failureText(error: unknown): string {
  return readAiError(error).message;
}

export class AiActionFlow {
  private running = false;
  // Counts the actions given up, so that a reply knows whether anyone still waits for it.
  private generation = 0;
  pending: PendingResult | null = null;

  constructor(
    private readonly hooks: AiFlowHooks,
    private readonly libPath: string,
    private readonly libraryMeta: LibraryMeta = {},
  ) {}

  get busy(): boolean {
    return this.running;
  }

  /** Starts an action; false when it was refused or failed. */
  async request(purpose: AiPurpose, question: QuestionView): Promise<boolean> {
    if (this.running) {
      this.hooks.hint("common:ai.busyHint");
      return false;
    }
    if (this.pending) {
      this.hooks.hint("common:ai.pendingHint");
      return false;
    }
    this.running = true;
    const generation = this.generation;
    captureTelemetry("feature.used", { feature: "ai_entry" });
    this.hooks.hint("common:ai.processing");
    try {
      const result = await runAiAction(purpose, question, this.libPath, this.libraryMeta);
      if (generation !== this.generation) return false;
      this.pending = { question, result };
      this.hooks.done();
      this.hooks.ready?.(result);
      return true;
    } catch (error) {
      if (generation !== this.generation) return false;
      this.hooks.error(failureText(error));
      return false;
    } finally {
      if (generation === this.generation) this.running = false;
    }
  }

  /** Gives up the running action: its loading toast ends and its reply will be dropped. */
  cancel(): void {
    if (!this.running) return;
    this.generation++;
    this.running = false;
    this.hooks.done();
  }

  /** Applies the waiting result; a failure leaves it waiting. */
  async apply(): Promise<boolean> {
    const pending = this.pending;
    if (!pending) return false;
    try {
      const fresh = await applyAiResult(pending.question, pending.result, this.libPath);
      this.pending = null;
      this.hooks.hint("common:ai.applied");
      this.hooks.applied?.(fresh);
      return true;
    } catch (error) {
      this.hooks.error(failureText(error));
      return false;
    }
  }

  dismiss(): void {
    this.pending = null;
  }
}
