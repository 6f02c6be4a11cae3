// What the new-question dialog does with the back end: "保存并入库" stages the text in the import
// inbox (or, after a save that did not go through, updates the candidate it staged) and approves
// it at once; a text that stages as more than one question is refused; cancelling discards every
// candidate the dialog staged.
//
//   const q = new NewQuestionController({ invoke, libPath, t, onCreated, onClose });
//   await q.save(text);        // onCreated(id), onClose() once it is in the library
//   await q.cancel();
import type { Invoke } from "../ipc/commands";
import { errorDetail } from "../i18n/errorText";
import { Controller, type Translate } from "../shared/controller";

export const NEW_QUESTION_FILE = "new-question.tex";

/** The item ids of a staging reply (a list of candidates). */
export function stagedIds(reply: unknown): string[] {
  const rows = Array.isArray(reply) ? reply : reply && typeof reply === "object" && Array.isArray((reply as { candidates?: unknown }).candidates) ? (reply as { candidates: unknown[] }).candidates : [];
  return rows.flatMap((r) => (r && typeof r === "object" && typeof (r as { item_id?: unknown }).item_id === "string" ? [(r as { item_id: string }).item_id] : []));
}

export interface NewQuestionState {
  /** The inbox items this dialog staged and has not approved or discarded. */
  staged: string[];
  busy: boolean;
  /** What went wrong last: a save's failure, or a refusal of the form's. */
  error: string | null;
}

export interface NewQuestionDeps {
  invoke: Invoke;
  libPath: string;
  t: Translate;
  /** The new question is in the library. */
  onCreated: (id: string) => void;
  onClose: () => void;
}

export class NewQuestionController extends Controller<NewQuestionState, NewQuestionDeps> {
  constructor(deps: NewQuestionDeps) {
    super({ staged: [], busy: false, error: null }, deps);
  }

  /** Shows the form's own refusal (or clears it) where a save's failure shows. */
  setError(error: string | null): void {
    this.set({ error });
  }

  private async discardAll(ids: readonly string[]): Promise<void> {
    for (const itemId of ids) await this.d.invoke("import_discard", { libPath: this.d.libPath, itemId });
  }

  /** Discards what the dialog staged, then closes it; a failure keeps it open and says why. */
  async cancel(): Promise<void> {
    if (this.state().busy) return;
    this.set({ busy: true });
    try {
      await this.discardAll(this.state().staged);
      this.set({ staged: [] });
      this.d.onClose();
    } catch (e) {
      this.set({ error: errorDetail(e) });
    } finally {
      this.set({ busy: false });
    }
  }

  /** Stages (or updates) the text and approves it: the question is then in the library. */
  async save(text: string): Promise<void> {
    const { invoke, libPath, t } = this.d;
    this.set({ busy: true, error: null });
    try {
      let ids = this.state().staged;
      if (ids.length === 0) {
        ids = stagedIds(await invoke("import_stage_text", { libPath, fileName: NEW_QUESTION_FILE, content: text, intent: "manual_save" }));
      } else {
        if (ids.length > 1) {
          await this.discardAll(ids.slice(1));
          ids = ids.slice(0, 1);
        }
        await invoke("import_update_pending", { libPath, itemId: ids[0], tex: text });
      }
      this.set({ staged: ids });
      if (ids.length !== 1) {
        this.set({ error: t("editor:createQuestion.singleQuestionRequired") });
        return;
      }
      const approved = await invoke("import_approve", { libPath, itemId: ids[0], reassignId: false });
      this.set({ staged: [] });
      this.d.onCreated(approved?.qid ?? "");
      this.d.onClose();
    } catch (e) {
      this.set({ error: errorDetail(e) });
    } finally {
      this.set({ busy: false });
    }
  }
}
