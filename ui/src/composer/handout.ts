// The handout editor's state and calls: the handout's plan as edited, the local PDF of the plan
// as it last went to the typesetter (any edit drops it, as it then no longer matches), and its
// copy to a place the user chooses. Outside the window shell there is no typesetter.
//
//   const h = new HandoutController({ invoke, shell, saveDialog, getQuestions, libraryRoot, t }, subject, qids);
//   h.edit((p) => ({ ...p, title: "函数讲义" }));
//   await h.generate();        // state().pdf
//   await h.saveAs();
import type { Invoke } from "../ipc/commands";
import type { getQuestions } from "../ipc/invoke";
import { asAppError, errorCode, errorDetail, failedQuestionOf } from "../i18n/errorText";
import { addHandoutBlock, initialHandout, saveName, type HandoutBlock, type HandoutPlan } from "../model/examPlan";
import { parseQuestion } from "../model/questionSource";
import { cutSource, splitImages } from "../render/questionText";
import type { SaveDialogOptions } from "../shared/backend";
import { Controller, type Toast, type Translate } from "../shared/controller";

/** Said when the handout is asked for outside the desktop program. */
export const NO_SHELL = "讲义需要桌面程序";

export interface HandoutState {
  plan: HandoutPlan;
  /** The PDF made of the plan as it stands, with its path. */
  pdf: { path: string; bytes: ArrayBuffer } | null;
  busy: boolean;
  error: string | null;
  /** Behind the error's details toggle: the back end's own text (a compile's log) and the code. */
  errorDetails: string | null;
  notice: string | null;
}

export interface HandoutDeps {
  invoke: Invoke;
  /** Whether the page runs in the window shell. */
  shell: () => boolean;
  saveDialog: (options: SaveDialogOptions) => Promise<string | null>;
  /** The sources of questions of the open library, to name a failed one by its stem. */
  getQuestions: typeof getQuestions;
  libraryRoot: string;
  t: Translate;
  /** The window's toasts: the saved PDF is announced there too, with its path. */
  toast?: Toast;
}

/** Where a failed compile of the handout stopped, as the back end tells it in the error's
 *  context: the question (its id, the label the handout gives it, its folder) and the picture
 *  refused there. */
export interface HandoutFailurePlace {
  qid: string;
  label: string;
  folder: string;
  picture: string | null;
}

export function handoutFailurePlace(error: unknown): HandoutFailurePlace | null {
  const app = asAppError(error);
  if (!app || app.kind !== "command") return null;
  const c = app.context as Record<string, unknown> | null | undefined;
  if (!c || typeof c !== "object" || typeof c.qid !== "string" || typeof c.label !== "string") return null;
  return { qid: c.qid, label: c.label, folder: typeof c.folder === "string" ? c.folder : "", picture: typeof c.picture === "string" ? c.picture : null };
}

/** How many characters of a stem name its question in a sentence. */
export const STEM_CHARS = 20;

/** The start of a stem as a sentence names a question: its text without pictures, on one line,
 *  cut after STEM_CHARS characters (never inside a formula). */
export function stemStart(stem: string): string {
  const text = splitImages(stem)
    .map((p) => (p.kind === "text" ? p.content : ""))
    .join("")
    .replace(/\s+/g, " ")
    // A line break between two Chinese characters is no space, as on paper.
    .replace(/(?<=[^\x00-\x7F]) (?=[^\x00-\x7F])/g, "")
    .trim();
  return cutSource(text, STEM_CHARS);
}

export class HandoutController extends Controller<HandoutState, HandoutDeps> {
  constructor(deps: HandoutDeps, subject: string, qids: string[]) {
    super({ plan: initialHandout(subject, qids), pdf: null, busy: false, error: null, errorDetails: null, notice: null }, deps);
  }

  /** A change of the plan; the shown PDF goes. */
  edit(change: (p: HandoutPlan) => HandoutPlan): void {
    this.set({ plan: change(this.state().plan), pdf: null });
  }

  setBlock(i: number, block: HandoutBlock): void {
    this.edit((p) => ({ ...p, blocks: p.blocks.map((b, j) => (j === i ? block : b)) }));
  }

  removeBlock(i: number): void {
    this.edit((p) => ({ ...p, blocks: p.blocks.filter((_, j) => j !== i) }));
  }

  add(block: HandoutBlock): void {
    this.edit((p) => ({ ...p, blocks: addHandoutBlock(p.blocks, block) }));
  }

  /** Composes the handout (it keeps the document id it got), typesets it and reads the PDF. */
  async generate(): Promise<void> {
    const { invoke, libraryRoot } = this.d;
    if (!this.d.shell()) {
      this.set({ error: NO_SHELL });
      return;
    }
    this.set({ busy: true, error: null, errorDetails: null });
    try {
      const composed = await invoke("compose_handout", { libraryRoot, plan: this.state().plan });
      this.set({ plan: { ...this.state().plan, documentId: composed.documentId } });
      const rendered = await invoke("render_handout_pdf", { libraryRoot, documentId: composed.documentId });
      const bytes = await invoke("read_exam_pdf", { pdfPath: rendered.pdfPath });
      this.set({ pdf: { path: rendered.pdfPath, bytes } });
    } catch (e) {
      await this.showFailure(e);
    } finally {
      this.set({ busy: false });
    }
  }

  // One sentence: for a compile that stopped in a question, that question as the handout names
  // it (its label and the start of its stem) and the picture it lacks with where that belongs;
  // for a question the back end names by id, that id. The back end's own text (the compile's
  // log among it) and the code go behind the details toggle.
  private async showFailure(e: unknown): Promise<void> {
    const { t } = this.d;
    const detail = errorDetail(e);
    const code = errorCode(e);
    const details = code && code !== detail ? `${detail} (${code})` : detail;
    const place = handoutFailurePlace(e);
    if (place) {
      const stem = await this.stemOf(place.qid);
      const text = place.picture
        ? t("exam:handout.pictureMissing", { label: place.label, stem, picture: place.picture, folder: place.folder })
        : t("exam:handout.questionFailedAt", { label: place.label, stem });
      this.set({ error: text, errorDetails: details });
      return;
    }
    const qid = failedQuestionOf(detail);
    if (qid) this.set({ error: t("exam:composer.questionFailed", { qid }), errorDetails: details });
    else this.set({ error: t("exam:handout.error", { error: detail }) });
  }

  // The start of the question's stem; its id when the question cannot be read any more.
  private async stemOf(qid: string): Promise<string> {
    try {
      const [raw] = await this.d.getQuestions([qid]);
      const stem = raw ? stemStart(parseQuestion(raw.raw).stem) : "";
      return stem || qid;
    } catch {
      return qid;
    }
  }

  /** Copies the shown PDF to a place the user chooses (nothing when cancelled). */
  async saveAs(): Promise<void> {
    const { pdf, plan } = this.state();
    if (!pdf) return;
    const { invoke, libraryRoot, saveDialog, t } = this.d;
    try {
      const dest = await saveDialog({ defaultPath: saveName(plan.title, "handout", "pdf"), filters: [{ name: "PDF", extensions: ["pdf"] }] });
      if (!dest) return;
      await invoke("copy_handout_pdf", { libraryRoot, sourcePath: pdf.path, destinationPath: dest });
      const text = t("exam:handout.exportSuccess", { path: dest });
      this.set({ notice: text });
      this.d.toast?.({ level: "success", text });
    } catch (e) {
      this.set({ error: t("exam:handout.error", { error: errorDetail(e) }) });
    }
  }
}
