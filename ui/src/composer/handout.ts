// The handout editor's state and calls: the handout's plan as edited, the questions its blocks
// name (read once each, so that the outline names them as a teacher knows them), the local PDF
// of the plan as it last went to the typesetter (any edit drops it, as it then no longer
// matches), and its copy to a place the user chooses. Outside the window shell there is no
// typesetter.
//
//   const h = new HandoutController({ invoke, shell, saveDialog, getQuestions, libraryRoot, t }, subject, qids);
//   h.edit((p) => ({ ...p, title: "函数讲义" }));
//   await h.generate();        // state().pdf
//   await h.saveAs();
import type { Invoke, QuestionRaw } from "../ipc/commands";
import { compileFailurePlace, errorCode, errorDetail, failedQuestionOf } from "../i18n/errorText";
import { addHandoutBlock, initialHandout, saveName, type HandoutBlock, type HandoutPlan } from "../model/examPlan";
import { parseQuestion, type QuestionView } from "../model/questionSource";
import type { SaveDialogOptions } from "../shared/backend";
import { Controller, type Toast, type Translate } from "../shared/controller";
import { missingCharactersOf } from "./missingCharacters";
import { questionName } from "./questionName";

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
  /** What the shown PDF lacks, in sentences. */
  warnings: string[];
  /** The questions the blocks name, as far as they are read, and those the library lacks. */
  questions: ReadonlyMap<string, QuestionView>;
  absent: ReadonlySet<string>;
}

export interface HandoutDeps {
  invoke: Invoke;
  /** Whether the page runs in the window shell. */
  shell: () => boolean;
  saveDialog: (options: SaveDialogOptions) => Promise<string | null>;
  libraryRoot: string;
  t: Translate;
  /** The window's toasts: the saved PDF is announced there too, with its path. */
  toast?: Toast;
  /** Reads questions by id (those the library lacks are left out of the reply): the outline and
   *  a failure sentence name a question by its stem. */
  getQuestions: (ids: string[]) => Promise<QuestionRaw[]>;
}

/** A question of a handout with its label as the handout prints it. */
export interface LabelledQuestion {
  qid: string;
  label: { key: string; params: Record<string, number | string> };
}

/**
 * The questions of each block, labelled as the handout prints them: 例题 1 with its variations
 * 变式 1.1, 1.2, and 练习 1, 2, 3 counted through all practice blocks; an empty list for a block
 * without questions.
 */
export function handoutLabels(blocks: readonly HandoutBlock[]): LabelledQuestion[][] {
  let example = 0;
  let practice = 0;
  return blocks.map((b) => {
    if (b.kind === "example") {
      const n = ++example;
      return [
        { qid: b.qid, label: { key: "exam:handout.exampleLabel", params: { n } } },
        ...b.variationQids.map((qid, j) => ({ qid, label: { key: "exam:handout.variationLabel", params: { n, m: j + 1 } } })),
      ];
    }
    if (b.kind === "practice") return b.qids.map((qid) => ({ qid, label: { key: "exam:handout.practiceLabel", params: { n: ++practice } } }));
    return [];
  });
}

export class HandoutController extends Controller<HandoutState, HandoutDeps> {
  // The ids asked for already (or being asked for).
  private readonly asked = new Set<string>();

  constructor(deps: HandoutDeps, subject: string, qids: string[]) {
    super({ plan: initialHandout(subject, qids), pdf: null, busy: false, error: null, errorDetails: null, notice: null, warnings: [], questions: new Map(), absent: new Set() }, deps);
    this.readQuestions();
  }

  protected override changed(before: HandoutState): void {
    if (this.state().plan !== before.plan) this.readQuestions();
  }

  /** Reads the questions the blocks name that were not asked for yet. */
  private readQuestions(): void {
    if (!this.d.shell()) return;
    const wanted = [...new Set(handoutLabels(this.state().plan.blocks).flat().map((q) => q.qid))].filter((q) => q !== "" && !this.asked.has(q));
    if (wanted.length === 0) return;
    for (const q of wanted) this.asked.add(q);
    // Asked again at the next edit.
    this.read(wanted).catch(() => wanted.forEach((q) => this.asked.delete(q)));
  }

  /** Reads `qids` afresh: each one's view, or that the library lacks it. */
  private async read(qids: string[]): Promise<void> {
    const raws = await this.d.getQuestions(qids);
    const questions = new Map(this.state().questions);
    const absent = new Set(this.state().absent);
    const got = new Set(raws.map((r) => r.qid));
    for (const r of raws) questions.set(r.qid, parseQuestion(r.raw));
    for (const q of qids) {
      if (got.has(q)) {
        absent.delete(q);
      } else {
        questions.delete(q);
        absent.add(q);
      }
    }
    this.set({ questions, absent });
  }

  /** A question of the handout as a teacher knows it: its label and the start of its stem, or
   *  that the library lacks it. */
  questionName(q: LabelledQuestion): string {
    return this.nameOf(q.qid, this.d.t(q.label.key, q.label.params));
  }

  private nameOf(qid: string, label: string): string {
    const { t } = this.d;
    if (this.state().absent.has(qid)) return t("exam:questionName.notInLibrary", { label, qid });
    return questionName(t, label, this.state().questions.get(qid)?.stem);
  }

  /** A change of the plan; the shown PDF goes, and what it lacked with it. */
  edit(change: (p: HandoutPlan) => HandoutPlan): void {
    this.set({ plan: change(this.state().plan), pdf: null, warnings: [] });
  }

  // What the handout lacks, one sentence per question (by its label and stem) or for its own
  // texts: the characters none of its fonts has, which TeX left out.
  private missingCharacterNotes(warnings: string[]): string[] {
    const { t } = this.d;
    return warnings.flatMap((w) => {
      const lack = missingCharactersOf(w);
      if (!lack) return [];
      if (lack.where === "own") return [t("exam:handout.missingCharactersOwn", { characters: lack.characters })];
      const question = this.nameOf(lack.qid ?? "", lack.label ?? "");
      return [t("exam:handout.missingCharacters", { question, characters: lack.characters })];
    });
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
    this.set({ busy: true, error: null, errorDetails: null, warnings: [] });
    try {
      const composed = await invoke("compose_handout", { libraryRoot, plan: this.state().plan });
      this.set({ plan: { ...this.state().plan, documentId: composed.documentId } });
      const rendered = await invoke("render_handout_pdf", { libraryRoot, documentId: composed.documentId });
      const bytes = await invoke("read_exam_pdf", { pdfPath: rendered.pdfPath });
      this.set({ pdf: { path: rendered.pdfPath, bytes }, warnings: this.missingCharacterNotes(rendered.warnings) });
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
    const place = compileFailurePlace(e);
    if (place && place.label !== null) {
      // Read again: the question may have changed, or left the library, since the outline read
      // it. Unread, it is named as far as it is known.
      await this.read([place.qid]).catch(() => undefined);
      const question = this.nameOf(place.qid, place.label);
      const text = place.picture && place.problem
        ? t("exam:handout.pictureUnreadable", { question, picture: place.picture, problem: place.problem })
        : place.picture
        ? t("exam:handout.pictureMissing", { question, picture: place.picture, folder: place.folder })
        : t("exam:handout.questionFailedAt", { question });
      this.set({ error: text, errorDetails: details });
      return;
    }
    const qid = failedQuestionOf(detail);
    if (qid) this.set({ error: t("exam:composer.questionFailed", { qid }), errorDetails: details });
    else this.set({ error: t("exam:handout.error", { error: detail }) });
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
