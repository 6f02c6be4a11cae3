// The exam composer's state and its back-end calls, apart from its drawing: the plan and its
// one way to change, the basket's questions, the draft and archive lists, the templates, the
// live preview 250 ms after the eligible plan last changed, the export with its clock, the
// TeX source and the saved files. Every reply is checked against the composer's generation
// (changed when a draft is opened or the composer closes) and the live preview's latest
// request, so a late reply never overwrites a newer plan.
//
//   const composer = new ExamComposerController(deps);
//   composer.bind(deps);   // at each render: the texts and onClose of the latest render
//   composer.start();      // the basket's questions; composer.dispose() when it goes
//   composer.setPlan((p) => ({ ...p, name: "期中" }));
import type { captureTelemetry, confirmDialog, invokeCommand, invokeQuiet, saveDialog } from "../shared/backend";
import { Controller, Latest, type Toast } from "../shared/controller";
import type {
  ExamArchiveListItem,
  ExamRenderResult,
  TemplateSummary,
} from "../ipc/generated/commands";
import type { getQuestions } from "../ipc/invoke";
import { asAppError, compileFailurePlace, errorCode, errorDetail, failedQuestionOf } from "../i18n/errorText";
import { DraftAutosaver, PREVIEW_DELAY_MS, type SaveStatus } from "../model/composerTasks";
import {
  emptyTemplateForm,
  exportRefusal,
  groupsFromBasket,
  INPUT_PREFIX,
  newPlan,
  pdfStale,
  planKey,
  planQids,
  previewEligible,
  saveName,
  withTotal,
  type ExamPlan,
  type ExportedState,
  type TemplateForm,
} from "../model/examPlan";
import { parseQuestion, type QuestionView } from "../model/questionSource";
import { missingCharactersOf } from "./missingCharacters";
import { paperLabel, paperNumber, questionName } from "./questionName";
import { previewFailureOf, previewFailureText, unknownCommandWords } from "./typstFailure";

export const FALLBACK_KEY = "kv-exam-draft-fallback";

const NO_SHELL_PDF = "导出 PDF 需要桌面程序";
const bundleWritten = (n: number) => `已写入 ${n} 个文件`;

export interface PreviewState {
  state: "waiting" | "preparing" | "updating" | "ready" | "error";
  pages: string[];
  stats?: { pages: number; ms: number; cache: number };
  /** The failure as a teacher reads it, and the back end's own text under it where that
   *  sentence is the window's own. */
  error?: string;
  details?: string;
}

export type ExamGroup = ExamPlan["groups"][number];

export interface ExamComposerState {
  plan: ExamPlan;
  questions: ReadonlyMap<string, QuestionView>;
  drafts: ExamArchiveListItem[];
  archives: ExamArchiveListItem[];
  templates: TemplateSummary[];
  /** Bumped at each template list read: a PDF made before it may use an older template. */
  templatesRevision: number;
  saveStatus: SaveStatus;
  /** The last failure: the sentence a teacher reads, and the back end's own text with the code
   *  for the details line below it. */
  error: { text: string; details?: string; code?: string } | null;
  preview: PreviewState;
  busy: null | "export" | "compile";
  /** The running export's time so far, in whole seconds' steps. */
  elapsedMs: number;
  estimateMs: number | null;
  result: ExamRenderResult | null;
  pdfBytes: ArrayBuffer | null;
  exported: ExportedState | null;
  tex: { source: string; edited: boolean } | null;
  templateDialog: { creating: boolean; form: TemplateForm } | null;
  handoutOpen: boolean;
  notice: string | null;
  exportedExamId: string | null;
}

export interface ExamComposerDeps {
  libraryRoot: string;
  subject?: string | null;
  basketIds: string[];
  shell: boolean;
  invoke: typeof invokeCommand;
  quiet: typeof invokeQuiet;
  getQuestions: typeof getQuestions;
  confirm: typeof confirmDialog;
  saveDialog: typeof saveDialog;
  capture: typeof captureTelemetry;
  /** The window's toasts: a file written is announced there too, with where it went, since the
   *  strip under the header is easy to miss once the PDF is on screen. */
  toast?: Toast;
  /** Where the plan is kept outside the desktop program. */
  storage: Pick<Storage, "getItem" | "setItem">;
  t: (key: string, params?: Record<string, unknown>) => string;
  /** The sentence of an application error's code. */
  errorSentence: (error: unknown) => string;
  onClose: () => void;
}

/** A catalogue key with its parameters. */
export interface KeyText {
  key: string;
  params: Record<string, string>;
}

/**
 * What Typst could not set, in words, from its translator's message ("不支持的正文宏：<name>"):
 * a picture, a bracket inside a formula, another symbol, a lone backslash, or the command by
 * name; null for any other failure.
 */
export function typstCannotSet(detail: string): KeyText | null {
  const m = /不支持的正文宏：(.*)$/m.exec(detail);
  if (!m) return null;
  const words = unknownCommandWords(m[1].trim());
  return { key: words.key, params: words.params ?? {} };
}

/**
 * Which road typeset an exported paper and why, as a catalogue key and its parameters: Typst,
 * or XeLaTeX by the engine setting, because Typst declines the paper, because Typst failed on
 * it (saying what it could not set, and in which question, named by `name` from its id, where
 * its message tells; the message itself then goes to `details`), or from the edited TeX source.
 * `what` is the text that fills the sentence's {{what}}.
 */
export function renderRoad(
  r: Pick<ExamRenderResult, "engine" | "engineReason" | "engineDetail">,
  name: (qid: string) => string,
): { key: string; params: { detail: string; question?: string }; what?: KeyText; details?: string } {
  const detail = r.engineDetail ?? "";
  if (r.engine !== "xelatex") return { key: "exam:pdfPreview.roadTypst", params: { detail } };
  switch (r.engineReason) {
    case "bypass":
      return { key: "exam:pdfPreview.roadBypass", params: { detail } };
    case "typstFailed": {
      const what = typstCannotSet(detail);
      if (!what) return { key: "exam:pdfPreview.roadTypstFailed", params: { detail } };
      const qid = failedQuestionOf(detail);
      return qid
        ? { key: "exam:pdfPreview.roadTypstCannot", params: { detail, question: name(qid) }, what, details: detail }
        : { key: "exam:pdfPreview.roadTypstCannotPaper", params: { detail }, what };
    }
    case "editedSource":
      return { key: "exam:pdfPreview.roadEditedSource", params: { detail } };
    default:
      return { key: "exam:pdfPreview.roadSetting", params: { detail } };
  }
}

function newSessionId(): string {
  const uuid = typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
  return `preview-${uuid.toLowerCase()}`;
}

function readFallback(storage: ExamComposerDeps["storage"]): ExamPlan | null {
  try {
    const v = JSON.parse(storage.getItem(FALLBACK_KEY) ?? "null") as ExamPlan | null;
    return v && Array.isArray(v.groups) && v.groups.length > 0 ? v : null;
  } catch {
    return null;
  }
}

const wireOf = (plan: ExamPlan) => {
  const { examId: _id, ...wire } = plan;
  return wire;
};

export class ExamComposerController extends Controller<ExamComposerState, ExamComposerDeps> {
  private generation = 0;
  private readonly previews = new Latest();
  readonly sessionId = newSessionId();
  private readonly saver: DraftAutosaver;
  // What the plan's follow-ups last ran for (undefined: not yet).
  private previewFor: string | undefined;
  private missingFor: string | undefined;
  private previewTimer: ReturnType<typeof setTimeout> | undefined;
  private clock: ReturnType<typeof setInterval> | undefined;

  constructor(deps: ExamComposerDeps) {
    super({
      plan: withTotal((!deps.shell && readFallback(deps.storage)) || newPlan(deps.subject)),
      questions: new Map(),
      drafts: [],
      archives: [],
      templates: [],
      templatesRevision: 0,
      saveStatus: "idle",
      error: null,
      preview: { state: "waiting", pages: [] },
      busy: null,
      elapsedMs: 0,
      estimateMs: null,
      result: null,
      pdfBytes: null,
      exported: null,
      tex: null,
      templateDialog: null,
      handoutOpen: false,
      notice: null,
      exportedExamId: null,
    }, deps);
    this.saver = new DraftAutosaver(
      (p) => this.d.invoke("save_exam_draft", { libraryRoot: this.d.libraryRoot, plan: p }),
      (status, e, examId) => {
        this.set({ saveStatus: status });
        if (status === "failed") this.showFailure(e);
        if (examId && !this.state().plan.examId) this.set({ plan: { ...this.state().plan, examId } });
      },
    );
  }

  protected override changed(before: ExamComposerState) {
    const s = this.state();
    // A failure told of the paper as it was goes once the paper changes.
    if (s.error && s.error === before.error && s.plan !== before.plan && planKey(s.plan) !== planKey(before.plan)) this.amend({ error: null });
    if (s.plan !== before.plan || s.questions !== before.questions) this.planFollowUps();
  }

  /** What a changed plan is due: the questions it names that are not loaded yet, and the preview. */
  private planFollowUps() {
    const { plan, questions } = this.state();
    const missing = planQids(plan)
      .filter((q) => !questions.has(q))
      .join(",");
    if (missing !== this.missingFor) {
      this.missingFor = missing;
      if (this.d.shell && missing !== "") {
        const gen = this.generation;
        this.d
          .getQuestions(missing.split(","))
          .then((raws) => gen === this.generation && this.set({ questions: new Map([...this.state().questions, ...raws.map((r) => [r.qid, parseQuestion(r.raw)] as const)]) }))
          .catch(() => {});
      }
    }
    const eligible = previewEligible(plan);
    const key = `${eligible}\n${planKey(plan)}`;
    if (key === this.previewFor) return;
    this.previewFor = key;
    clearTimeout(this.previewTimer);
    this.previewTimer = undefined;
    if (!this.d.shell) return;
    if (!eligible) {
      this.previews.drop();
      this.amend({ preview: { ...this.state().preview, state: "waiting" } });
      return;
    }
    this.previewTimer = setTimeout(() => this.renderPreview(), PREVIEW_DELAY_MS);
  }

  // The live preview of the plan as it stands now; only the newest reply counts.
  private renderPreview() {
    this.previewTimer = undefined;
    const current = this.previews.begin();
    const gen = this.generation;
    const p = this.state().preview;
    this.set({ preview: { ...p, state: p.pages.length ? "updating" : "preparing" } });
    this.d
      .invoke("render_exam_preview", { libraryRoot: this.d.libraryRoot, sessionId: this.sessionId, plan: wireOf(this.state().plan) })
      .then((r) => {
        if (!current() || gen !== this.generation) return;
        this.set({ preview: { state: "ready", pages: r.pagePaths, stats: { pages: r.pageCount, ms: r.durationMs, cache: r.cacheHits } } });
      })
      .catch((e) => {
        if (!current() || gen !== this.generation) return;
        // What could not be set, and in which question, in words; the back end's text below.
        const detail = errorDetail(e);
        const failure = previewFailureOf(e);
        const text = failure && previewFailureText(this.d.t, failure, (qid, number) => this.questionOnPaper(qid, number));
        const said = text ? { error: text, details: detail } : { error: this.d.t("exam:livePreview.error", { error: detail }), details: undefined };
        this.set({ preview: { ...this.state().preview, state: "error", ...said } });
      });
  }

  /** A question of the plan as a teacher knows it: its number on the paper (`number`, else its
   *  first place in the plan) and the start of its stem where it is loaded. */
  questionOnPaper(qid: string, number?: number): string {
    const { plan, questions } = this.state();
    const n = number ?? paperNumber(plan, qid);
    const label = n ? paperLabel(this.d.t, n) : qid;
    return questionName(this.d.t, label, questions.get(qid)?.stem);
  }

  /** What the exported paper lacks, one sentence per question (by its number and stem) or for
   *  the paper's own texts: the characters none of its fonts has, which TeX left out. */
  missingCharacterNotes(): string[] {
    const { t } = this.d;
    return (this.state().result?.warnings ?? []).flatMap((w) => {
      const lack = missingCharactersOf(w);
      if (!lack) return [];
      if (lack.where === "own") return [t("exam:composer.missingCharactersPaper", { characters: lack.characters })];
      const question = this.questionOnPaper(lack.qid ?? "", lack.number ?? undefined);
      return [t("exam:composer.missingCharacters", { question, characters: lack.characters })];
    });
  }

  /** Shows a failure, unless it belongs to an earlier generation. */
  private showFailure(e: unknown, gen = this.generation) {
    if (gen !== this.generation) return;
    const app = asAppError(e);
    const code = errorCode(e);
    // The sentence of the code, or for the failure of one question the question to look at
    // (and the picture it lacks, and where that belongs); the back end's own message and the
    // code go to the details, the compile's log among them.
    const sentence = app ? this.d.errorSentence(e) : errorDetail(e);
    const detail = app ? errorDetail(e) : "";
    const found = compileFailurePlace(e);
    const place = found && found.number !== null ? found : null;
    const qid = failedQuestionOf(detail);
    const text = place?.picture && place.problem
      ? this.d.t("exam:composer.pictureUnreadable", { number: place.number, qid: place.qid, picture: place.picture, problem: place.problem })
      : place?.picture
      ? this.d.t("exam:composer.pictureMissing", { number: place.number, qid: place.qid, picture: place.picture, folder: place.folder })
      : place
        ? this.d.t("exam:composer.questionFailedAt", { number: place.number, qid: place.qid })
        : qid
          ? this.d.t("exam:composer.questionFailed", { qid })
          : sentence;
    const said = detail && detail !== code && !text.includes(detail) ? detail : "";
    const details = [said, code ? `(${code})` : ""].filter((x) => x !== "").join(" ");
    this.set({ error: { text, ...(details ? { details } : {}), code } });
  }

  private next(change: (p: ExamPlan) => ExamPlan): ExamPlan {
    const next = withTotal(change(this.state().plan));
    if (this.d.shell) this.saver.changed(next);
    else this.d.storage.setItem(FALLBACK_KEY, JSON.stringify(next));
    return next;
  }

  /** The plan's one way to change: the total follows, the draft and the preview are due. */
  setPlan(change: (p: ExamPlan) => ExamPlan): void {
    this.set({ plan: this.next(change) });
  }

  setGroup(gi: number, change: (g: ExamGroup) => ExamGroup): void {
    this.setPlan((p) => ({ ...p, groups: p.groups.map((g, j) => (j === gi ? change(g) : g)) }));
  }

  /** The opening: the basket's questions, grouped by kind when the plan has no groups yet. */
  start(): void {
    this.planFollowUps();
    const gen = this.generation;
    const { basketIds } = this.d;
    if (!this.d.shell || basketIds.length === 0) return;
    this.d
      .getQuestions(basketIds)
      .then((raws) => {
        if (gen !== this.generation) return;
        const views = raws.map((r) => [r.qid, parseQuestion(r.raw)] as const);
        const questions = new Map([...this.state().questions, ...views]);
        if (this.state().plan.groups.length !== 0) {
          this.set({ questions });
          return;
        }
        const byId = new Map(views);
        const plan = this.next((p) => ({ ...p, groups: groupsFromBasket(basketIds.map((qid) => ({ qid, kind: byId.get(qid)?.kind ?? "unknown", choiceArity: byId.get(qid)?.choiceArity, score: byId.get(qid)?.score }))) }));
        this.set({ questions, plan });
      })
      .catch((e) => this.showFailure(e, gen));
  }

  /** Stops the preview's wait and the export's clock (the composer is gone). */
  dispose(): void {
    clearTimeout(this.previewTimer);
    this.previewTimer = undefined;
    this.previewFor = undefined;
    this.missingFor = undefined;
    this.stopClock();
  }

  reloadLists(): void {
    if (!this.d.shell) return;
    const gen = this.generation;
    const { libraryRoot } = this.d;
    this.d
      .invoke("list_exam_drafts", { libraryRoot })
      .then((l) => gen === this.generation && this.set({ drafts: l }))
      .catch((e) => this.showFailure(e, gen));
    this.d
      .invoke("list_exam_archives", { libraryRoot })
      .then((l) => gen === this.generation && this.set({ archives: l }))
      .catch((e) => this.showFailure(e, gen));
  }

  reloadTemplates(): void {
    if (!this.d.shell) return;
    this.d
      .invoke("list_exam_templates", { libraryRoot: this.d.libraryRoot })
      .then((l) => this.set({ templates: l, templatesRevision: this.state().templatesRevision + 1 }))
      .catch((e) => this.set({ error: { text: this.d.t("exam:composer.loadTemplatesFailed", { error: errorDetail(e) }), code: errorCode(e) } }));
  }

  /** Closes the composer unless a job runs or the user keeps an edited TeX source. */
  async close(): Promise<void> {
    if (this.state().busy) return;
    if (this.state().tex?.edited && !(await this.d.confirm(this.d.t("exam:composer.discardTexChanges")))) return;
    this.generation++;
    this.previews.drop();
    this.saver.reset();
    if (this.d.shell) this.d.quiet("clear_exam_preview_session", { libraryRoot: this.d.libraryRoot, sessionId: this.sessionId }).catch(() => {});
    this.d.onClose();
  }

  private startClock() {
    this.stopClock();
    const start = Date.now();
    this.amend({ elapsedMs: 0 });
    this.clock = setInterval(() => this.set({ elapsedMs: Date.now() - start }), 1000);
  }

  private stopClock() {
    clearInterval(this.clock);
    this.clock = undefined;
  }

  private setBusy(busy: ExamComposerState["busy"]) {
    if (busy === "export") this.startClock();
    else if (this.state().busy === "export") this.stopClock();
    this.set({ busy });
  }

  /** The PDF shown no longer matches the plan, the templates or the TeX source. */
  stale(): boolean {
    const { exported, plan, templatesRevision, tex } = this.state();
    return pdfStale(exported, plan, templatesRevision, tex?.edited ?? false);
  }

  private async showPdf(r: ExamRenderResult, gen: number) {
    const bytes = await this.d.invoke("read_exam_pdf", { pdfPath: r.pdfPath });
    if (gen !== this.generation) return;
    this.set({ result: r, pdfBytes: bytes });
  }

  /** Composes the plan into an exam and typesets its PDF; one export at a time. */
  async exportPdf(): Promise<void> {
    if (this.state().busy) return;
    this.set({ notice: null });
    if (!this.d.shell) {
      this.set({ error: { text: NO_SHELL_PDF } });
      return;
    }
    const refusal = exportRefusal(this.state().plan);
    if (refusal) {
      this.set({ error: { text: INPUT_PREFIX + this.d.t(refusal), code: "E_INPUT" } });
      return;
    }
    this.setBusy("export");
    this.set({ error: null });
    const gen = this.generation;
    const snapshot = this.state().plan;
    const revision = this.state().templatesRevision;
    const { libraryRoot } = this.d;
    try {
      const composed = await this.d.invoke("compose_exam", { libraryRoot, plan: wireOf(snapshot) });
      if (gen !== this.generation) return;
      this.reloadLists();
      const r = await this.d.invoke("render_exam_pdf", { libraryRoot, examId: composed.examId, opts: { allowMissing: snapshot.allowMissing ?? false, keepIntermediates: true } });
      if (gen !== this.generation) return;
      await this.showPdf(r, gen);
      this.set({
        exportedExamId: composed.examId,
        exported: { planKey: planKey(snapshot), templatesRevision: revision },
        tex: typeof r.texSource === "string" ? { source: r.texSource, edited: false } : null,
        ...(typeof r.estimatedDurationMs === "number" ? { estimateMs: r.estimatedDurationMs } : {}),
      });
      this.d.capture("exam.exported", { durationMs: r.durationMs, variant: snapshot.variant });
    } catch (e) {
      this.showFailure(e, gen);
    } finally {
      this.setBusy(null);
    }
  }

  /** Typesets the exported exam again: from the edited TeX source, or afresh from the exam. */
  async recompile(fromSource: boolean): Promise<void> {
    const { exportedExamId } = this.state();
    if (this.state().busy || !exportedExamId) return;
    if (!fromSource && this.state().tex?.edited && !(await this.d.confirm(this.d.t("exam:composer.discardTexChanges")))) return;
    this.setBusy("compile");
    this.set({ error: null });
    const gen = this.generation;
    const { libraryRoot } = this.d;
    const { plan, templatesRevision, tex } = this.state();
    try {
      const r = fromSource
        ? await this.d.invoke("render_exam_pdf_from_source", { libraryRoot, examId: exportedExamId, sourceTex: tex?.source ?? "" })
        : await this.d.invoke("render_exam_pdf", { libraryRoot, examId: exportedExamId, opts: { allowMissing: plan.allowMissing ?? false, keepIntermediates: true, variantOverride: plan.variant } });
      if (gen !== this.generation) return;
      await this.showPdf(r, gen);
      const x = this.state().tex;
      this.set({
        tex: fromSource ? (x ? { ...x, edited: false } : x) : typeof r.texSource === "string" ? { source: r.texSource, edited: false } : null,
        exported: { planKey: planKey(plan), templatesRevision },
      });
    } catch (e) {
      this.showFailure(e, gen);
    } finally {
      this.setBusy(null);
    }
  }

  /** A saved file: said in the strip and in a toast, both naming the path. */
  private written(text: string): void {
    this.set({ notice: text });
    this.d.toast?.({ level: "success", text });
  }

  async savePdf(): Promise<void> {
    const { result, plan } = this.state();
    if (!result || this.stale()) return;
    const dest = await this.d.saveDialog({ defaultPath: saveName(plan.name, "paper", "pdf"), filters: [{ name: "PDF", extensions: ["pdf"] }] });
    if (!dest) return;
    try {
      await this.d.invoke("copy_exam_pdf", { libraryRoot: this.d.libraryRoot, sourcePath: result.pdfPath, destinationPath: dest });
      this.written(this.d.t("exam:composer.exportPdfSuccess", { path: dest }));
    } catch (e) {
      this.showFailure(e);
    }
  }

  async saveTex(): Promise<void> {
    const { result, tex, plan } = this.state();
    const dest = await this.d.saveDialog({ defaultPath: saveName(plan.name, "paper", "tex"), filters: [{ name: "TeX", extensions: ["tex"] }] });
    if (!dest) return;
    try {
      if (tex?.edited) await this.d.invoke("export_exam_tex", { sourceTex: tex.source, destinationPath: dest });
      else if (result?.texPath) await this.d.invoke("copy_exam_tex", { libraryRoot: this.d.libraryRoot, sourcePath: result.texPath, destinationPath: dest });
      else if (tex) await this.d.invoke("export_exam_tex", { sourceTex: tex.source, destinationPath: dest });
      this.written(this.d.t("exam:composer.exportTexSuccess", { path: dest }));
    } catch (e) {
      this.showFailure(e);
    }
  }

  async saveBundle(): Promise<void> {
    const { result, plan } = this.state();
    if (!result || this.stale()) return;
    const dest = await this.d.saveDialog({ defaultPath: saveName(plan.name, "kovrin-exam", "zip"), filters: [{ name: "ZIP", extensions: ["zip"] }] });
    if (!dest) return;
    try {
      const r = await this.d.invoke("export_exam_bundle", { libraryRoot: this.d.libraryRoot, pdfPath: result.pdfPath, texPath: result.texPath ?? null, destinationPath: dest });
      this.written(`${this.d.t("exam:composer.exportBundleSuccess", { path: r.outPath })} · ${bundleWritten(r.files.length)}`);
    } catch (e) {
      this.showFailure(e);
    }
  }

  /** Opens a draft (or an archived export as a new draft): replies of the plan before are dropped. */
  async openDraft(item: ExamArchiveListItem, asCopy: boolean): Promise<void> {
    const gen = ++this.generation;
    this.previews.drop();
    try {
      const loaded = await this.d.invoke("load_exam_draft", { libraryRoot: this.d.libraryRoot, draftId: item.examId });
      if (gen !== this.generation) return;
      const next = withTotal(asCopy ? { ...loaded, examId: undefined } : loaded);
      this.saver.reset(asCopy ? null : next);
      if (asCopy) this.saver.changed(next);
      this.set({ plan: next, result: null, pdfBytes: null, exported: null, tex: null, exportedExamId: null });
    } catch (e) {
      this.set({ error: { text: this.d.t("exam:composer.openDraftFailed", { error: errorDetail(e) }), code: errorCode(e) } });
    }
  }

  async deleteTemplate(id: string): Promise<void> {
    if (!(await this.d.confirm(this.d.t("exam:templateSelector.confirmDelete", { name: id })))) return;
    try {
      await this.d.invoke("delete_exam_template", { libraryRoot: this.d.libraryRoot, id });
      if (this.state().plan.template === id) this.setPlan((p) => ({ ...p, template: null }));
    } catch (e) {
      this.set({ error: { text: this.d.t("exam:templateSelector.deleteFailed", { error: errorDetail(e) }), code: errorCode(e) } });
    }
    this.reloadTemplates();
  }

  async editTemplate(id: string): Promise<void> {
    try {
      const wire = await this.d.invoke("load_exam_template", { libraryRoot: this.d.libraryRoot, id });
      this.set({ templateDialog: { creating: false, form: { id, wire: { ...emptyTemplateForm().wire, ...wire } } } });
    } catch (e) {
      this.set({ error: { text: this.d.t("exam:templateSelector.loadFailed", { error: errorDetail(e) }), code: errorCode(e) } });
    }
  }

  createTemplate(): void {
    this.set({ templateDialog: { creating: true, form: emptyTemplateForm() } });
  }

  cancelTemplate(): void {
    this.set({ templateDialog: null });
  }

  /** The template dialog saved `id`: the list is read again, and a new template is taken. */
  templateSaved(id: string): void {
    const creating = this.state().templateDialog?.creating;
    this.set({ templateDialog: null });
    this.reloadTemplates();
    if (creating) this.setPlan((p) => ({ ...p, template: id }));
  }

  editTex(source: string): void {
    this.set({ tex: { source, edited: true } });
  }

  setHandoutOpen(handoutOpen: boolean): void {
    this.set({ handoutOpen });
  }
}
