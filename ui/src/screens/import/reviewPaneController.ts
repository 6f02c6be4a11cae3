// The review pane's state and its calls of the back end, apart from its drawing: the text of the
// item under review with its automatic save and lint, the form's state, the services and region
// of a re-recognition, and the review actions (approve or complete the review, discard, skip,
// re-split, recognise again). Edits of a pending candidate are saved 400 ms after the last change
// and linted after the same delay; an approval flushes the waiting save first. Only one write
// action of the panes of a ReviewSession runs at a time; a reply that comes back after the pane
// moved to another item or library changes nothing on screen, while the outcome of an item the
// user has left still reaches the run as long as the library stays.
//
//   const pane = useController((d) => new ReviewPaneController(d), { libPath, item, invoke, … });
//   useEffect(() => pane.open(), [pane, viewKey]);   // open() gives close() back for the cleanup
//   pane.changeText(next);                           // saved and linted 400 ms later
//   await pane.approve();                            // the waiting save first, then the approval
import type { Invoke } from "../../ipc/commands";
import type { AiChoice } from "../../ai/modelChoice";
import { lintItemsOf, lintLine, type LintItem } from "../../editor/editorLogic";
import { asAppError, errorDetail, errorText } from "../../i18n/errorText";
import type { Draft } from "../../model/draft";
import { Controller, Latest, Observable, type Telling } from "../../shared/controller";
import { blockingLintErrors, lintCounts, type InboxItem } from "./inboxModel";
import { AUTOSAVE_MS, PendingSaver } from "./pendingSave";
import { applyDraftEdit, recognitionProviders, regionOf, sameRegion, type OcrProviderChoice, type Region } from "./reviewPaneLogic";
import type { RunOutcome } from "./reviewRunState";

/** Said beside a greyed 入库 after the lint summary. */
export const APPROVAL_BLOCKED = "修正后才能入库";

/** A failure's text: the catalogue's for an application error with a message key, else the
 *  back end's own words. */
export function failureText(i18n: Parameters<typeof errorText>[0], error: unknown): string {
  return asAppError(error) ? errorText(i18n, error) : errorDetail(error);
}

/**
 * What the review panes of one page share: the one write action that may run (a pane that
 * replaced another still waits for the write its predecessor began), and the newest text of
 * every candidate edited in the page's life, by library and item, so that a pane that comes back
 * to an item shows its edit, not the text the inbox listed before the edit was saved.
 */
export class ReviewSession extends Observable<{ busy: boolean }> {
  readonly edited = new Map<string, string>();

  constructor() {
    super({ busy: false });
  }

  /** Runs `action` unless another write runs (then nothing happens). */
  async write(action: () => Promise<void>): Promise<void> {
    if (this.state().busy) return;
    this.set({ busy: true });
    try {
      await action();
    } finally {
      this.set({ busy: false });
    }
  }
}

/** The session of the page's review panes. */
export const pageReviewSession = new ReviewSession();

export interface ReviewPaneState {
  /** The candidate's text as on screen. */
  text: string;
  /** The text as staged, for the source pane. */
  original: string;
  lint: LintItem[];
  /** The last lint call failed: the findings shown are older. */
  lintUnavailable: boolean;
  /** The source editor in place of the form. */
  advanced: boolean;
  tab: "edit" | "preview";
  /** Why the form refused an edit or gave up to the source editor. */
  formError: string | null;
  /** The form's draft while the text is the one it wrote: the form keeps what it holds as typed. */
  local: { draft: Draft; text: string } | null;
  /** Where the source editor puts its caret when a keystroke in the form turned the question
   *  into another kind: the form gives up, and the next keys go on in the source from there. */
  sourceCaret: number | null;
  showDuplicates: boolean;
  /** The services a re-recognition offers, and the one chosen. */
  providers: OcrProviderChoice[];
  provider: number;
  /** The region of the page drawn for a re-recognition, and the one the candidate has stored. */
  region: Region;
  storedRegion: Region;
}

export interface ReviewPaneDeps extends Telling {
  libPath: string;
  item: InboxItem;
  /** A processed item of a review run: shown, not changed. */
  readOnly?: boolean;
  invoke: Invoke;
  aiChoice: (libPath: string) => Promise<AiChoice | null>;
  /** Announces that the inbox of a library changed. */
  changed: (libPath: string) => void;
  /** An action ended the item's review (the inbox has changed unless it was skipped). */
  onSettled?: (item: InboxItem, outcome: RunOutcome) => void;
  session: ReviewSession;
}

const viewKey = (d: Pick<ReviewPaneDeps, "libPath" | "item">) => `${d.libPath}\n${d.item.id}`;

/** Whether the item is a staged candidate, which the pane saves, approves and discards. */
const isPending = (item: InboxItem) => item.origin === "pending" && item.candidate != null;

const isOcrItem = (item: InboxItem) => item.candidate?.source_type === "ocr" || item.candidate?.source_type === "ocr-dedup-hit";

/** The library question an item reviews; null for a staged candidate. */
const reviewedIdOf = (item: InboxItem) => (item.origin === "library" ? item.question_id ?? null : null);

/** The state a pane opens an item with: its newest edit or its text, its findings and region. */
function opening(d: Pick<ReviewPaneDeps, "libPath" | "item" | "session">): ReviewPaneState {
  const c = d.item.candidate ?? null;
  const region = regionOf(c?.ocr_region);
  return {
    text: d.session.edited.get(viewKey(d)) ?? c?.tex ?? "",
    original: c?.tex ?? "",
    lint: lintItemsOf(c?.lint ?? []),
    lintUnavailable: false,
    advanced: false,
    tab: "edit",
    formError: null,
    local: null,
    sourceCaret: null,
    showDuplicates: false,
    providers: recognitionProviders([]),
    provider: 0,
    region,
    storedRegion: region,
  };
}

export class ReviewPaneController extends Controller<ReviewPaneState, ReviewPaneDeps> {
  private readonly lints = new Latest();
  private readonly providerReads = new Latest();
  private lintTimer: ReturnType<typeof setTimeout> | undefined;
  private saver: PendingSaver | null = null;
  // The library and item the pane shows while open; null once closed.
  private shown: string | null = null;

  constructor(deps: ReviewPaneDeps) {
    super(opening(deps), deps);
  }

  /** Shows the bound item: its own text, findings and region, its saver, and (for an OCR
   *  candidate) the services to recognise it again with, read afresh. Gives back `close`. */
  open(): () => void {
    const d = this.d;
    const { item, libPath, invoke } = d;
    this.shown = viewKey(d);
    this.lints.drop();
    this.providerReads.drop();
    // The form's mode, the tab and the services offered stay as they were.
    const { text, original, lint, region, storedRegion } = opening(d);
    this.set({ text, original, lint, lintUnavailable: false, region, storedRegion, formError: null, showDuplicates: false });
    const candidate = item.candidate;
    if (isPending(item) && candidate) {
      const itemId = candidate.item_id;
      this.saver = new PendingSaver(
        (tex) => invoke("import_update_pending", { libPath, itemId, tex }),
        (e) => this.fail("import:inbox.saveEditFailed", e),
      );
    }
    this.scheduleLint();
    if (isOcrItem(item)) {
      void this.runLoad(this.providerReads, () => invoke("ocr_custom_list", { libPath }), { done: (rows) => this.set({ providers: recognitionProviders(rows) }) });
    }
    return () => this.close();
  }

  /** The pane leaves its item (or goes): the waiting edit is saved to its own item, and no
   *  reply asked for before changes the pane any more. */
  close(): void {
    this.shown = null;
    clearTimeout(this.lintTimer);
    this.lints.drop();
    this.providerReads.drop();
    const saver = this.saver;
    this.saver = null;
    if (saver) {
      void saver.flush();
      saver.close();
    }
  }

  protected override changed(before: ReviewPaneState): void {
    if (before.text !== this.state().text && this.shown !== null) this.scheduleLint();
  }

  // Lint after the same delay as the save, with the text on screen then.
  private scheduleLint(): void {
    clearTimeout(this.lintTimer);
    this.lintTimer = setTimeout(() => {
      const text = this.state().text;
      void this.runLoad(this.lints, () => this.d.invoke("lint_text", { text }), {
        done: (reply) => this.set({ lintUnavailable: false, lint: lintItemsOf(reply) }),
        failed: () => this.set({ lintUnavailable: true }),
      });
    }, AUTOSAVE_MS);
  }

  /** A new text from the form or the source editor: a pending candidate's is remembered for the
   *  page's life and saved after the delay. */
  changeText(next: string): void {
    if (this.d.readOnly) return;
    this.set({ text: next });
    if (!isPending(this.d.item)) return;
    this.d.session.edited.set(viewKey(this.d), next);
    this.saver?.edit(next);
  }

  /** An edit of the form: its text while the form still holds the question, else the source
   *  editor with the caret where the edit ended, or the form's refusal. */
  editDraft(draft: Draft): void {
    const { t } = this.d;
    const edit = applyDraftEdit(this.state().text, draft);
    if (edit.view === "refused") {
      this.set({ formError: edit.error ? t(edit.error.key, edit.error.values) : t("editor:structuredEditor.serializeFailedFallback"), ...(edit.toSource ? { advanced: true } : {}) });
      return;
    }
    if (edit.view === "form") {
      this.set({ local: { draft, text: edit.text }, formError: null });
      this.changeText(edit.text);
      return;
    }
    this.set({ formError: t(edit.error.key, edit.error.values), sourceCaret: edit.caret, advanced: true });
    this.changeText(edit.text);
  }

  setAdvanced(on: boolean): void {
    this.set({ sourceCaret: null, advanced: on });
  }

  setTab(tab: "edit" | "preview"): void {
    this.set({ tab });
  }

  toggleDuplicates(): void {
    this.set({ showDuplicates: !this.state().showDuplicates });
  }

  chooseProvider(index: number): void {
    this.set({ provider: index });
  }

  setRegion(region: Region): void {
    if (!this.d.readOnly) this.set({ region });
  }

  /** The lint errors that hold up the approval (a staged text's missing id is given by it). */
  blocking(): LintItem[] {
    const { lint } = this.state();
    return isPending(this.d.item) ? blockingLintErrors(lint) : lint.filter((l) => l.severity === "error");
  }

  /** Why 入库 is greyed out: the count and every error that holds it up; undefined when none does. */
  blockedReason(): string | undefined {
    const blocking = this.blocking();
    if (blocking.length === 0) return undefined;
    const { warnings, infos } = lintCounts(this.state().lint, isPending(this.d.item));
    return `${this.d.t("import:inbox.issueLintSummary", { errors: blocking.length, warnings, infos })}，${APPROVAL_BLOCKED}：${blocking.map(lintLine).join("；")}`;
  }

  // Runs one write action of the session; its reply counts on screen only while the pane shows
  // the same library and item, and its outcome only while the pane's library stays.
  private write(action: (here: () => boolean, sameLibrary: () => boolean) => Promise<void>): Promise<void> {
    const key = this.shown;
    const library = this.d.libPath;
    return this.d.session.write(() =>
      action(
        () => key !== null && this.shown === key,
        () => this.d.libPath === library,
      ),
    );
  }

  private settled(item: InboxItem, libPath: string, outcome: RunOutcome): void {
    if (outcome !== "skipped") this.d.session.edited.delete(viewKey({ libPath, item }));
    this.d.onSettled?.(item, outcome);
  }

  private success(here: () => boolean, key: string): void {
    if (here()) this.d.toast({ level: "success", text: this.d.t(key) });
  }

  /** Approves the staged candidate (its waiting edit saved first), or completes the review of a
   *  library question with the text on screen; refused while lint errors hold it up. */
  approve(): Promise<void> {
    const { item, libPath: lib, readOnly } = this.d;
    const candidate = item.candidate;
    if (readOnly || !candidate || this.blocking().length > 0) return Promise.resolve();
    const reviewedId = reviewedIdOf(item);
    const text = this.state().text;
    const saver = this.saver;
    return this.write(async (here, sameLibrary) => {
      try {
        if (reviewedId !== null) {
          await this.d.invoke("inbox_complete_review", { libPath: lib, questionId: reviewedId, editedTex: text });
          this.d.changed(lib);
          this.success(here, "import:inbox.reviewCompleted");
        } else {
          // The waiting edit goes first; a failed save stops the approval (its toast said why).
          if (saver && !(await saver.flush())) return;
          await this.d.invoke("import_approve", { libPath: lib, itemId: candidate.item_id, reassignId: false, markReview: false });
          this.d.changed(lib);
          this.success(here, "import:inbox.approved");
        }
        if (sameLibrary()) this.settled(item, lib, "approved");
      } catch (e) {
        if (here()) this.fail(reviewedId !== null ? "import:inbox.reviewCompleteFailed" : "import:inbox.approveFailed", e);
      }
    });
  }

  /** Discards the staged candidate; its waiting edit is saved first, so that a refused discard
   *  does not lose it. */
  discard(): Promise<void> {
    const { item, libPath: lib, readOnly } = this.d;
    const candidate = item.candidate;
    if (readOnly || !isPending(item) || !candidate) return Promise.resolve();
    const saver = this.saver;
    return this.write(async (here, sameLibrary) => {
      try {
        await saver?.flush();
        await this.d.invoke("import_discard", { libPath: lib, itemId: candidate.item_id });
        this.d.changed(lib);
        this.success(here, "import:inbox.discardedSuccess");
        if (sameLibrary()) this.settled(item, lib, "discarded");
      } catch (e) {
        if (here()) this.fail("import:inbox.discardFailed", e);
      }
    });
  }

  /** Leaves the item for later. */
  skip(): void {
    if (!this.d.readOnly) this.settled(this.d.item, this.d.libPath, "skipped");
  }

  // The AI arguments of a re-working action (the library's AI choice), after the waiting edit is
  // saved; null (said why) when there is no choice or the save failed.
  private async prepareAi(lib: string, here: () => boolean, saver: PendingSaver | null) {
    const choice = await this.d.aiChoice(lib);
    if (!choice) {
      if (here()) this.d.toast({ level: "warning", text: this.d.t("import:inbox.aiDisabledHint") });
      return null;
    }
    if (saver && !(await saver.flush())) return null;
    return { aiProvider: choice.provider, aiModel: choice.model, aiApiKey: null, templateDir: null, cacheDir: null };
  }

  /** Splits the candidate again with the library's AI: an OCR candidate through the OCR re-split,
   *  another one through the AI re-split. */
  restructure(): Promise<void> {
    const { item, libPath: lib, readOnly } = this.d;
    const candidate = item.candidate;
    if (readOnly || !isPending(item) || !candidate) return Promise.resolve();
    const saver = this.saver;
    const ocr = isOcrItem(item);
    return this.write(async (here, sameLibrary) => {
      try {
        const ai = await this.prepareAi(lib, here, saver);
        if (!ai) return;
        if (ocr) await this.d.invoke("import_ocr_reprocess", { libPath: lib, itemId: candidate.item_id, action: "resplit", ocrProvider: null, ...ai });
        else await this.d.invoke("import_resplit", { libPath: lib, itemId: candidate.item_id, ...ai });
        this.d.changed(lib);
        if (sameLibrary()) this.settled(item, lib, "resplit");
      } catch (e) {
        if (here()) this.d.toast({ level: "error", text: this.words(e) });
      }
    });
  }

  /** Recognises an OCR candidate's page again with the chosen service; a region drawn other than
   *  the stored one is stored first. */
  recognize(): Promise<void> {
    const { item, libPath: lib, readOnly } = this.d;
    const candidate = item.candidate;
    if (readOnly || !isPending(item) || !candidate || !isOcrItem(item)) return Promise.resolve();
    const { providers, provider, region, storedRegion } = this.state();
    const chosen = providers[provider] ?? providers[0];
    const saver = this.saver;
    return this.write(async (here, sameLibrary) => {
      try {
        const ai = await this.prepareAi(lib, here, saver);
        if (!ai) return;
        if (!sameRegion(region, storedRegion)) await this.d.invoke("import_update_ocr_region", { libPath: lib, itemId: candidate.item_id, region });
        await this.d.invoke("import_ocr_reprocess", { libPath: lib, itemId: candidate.item_id, action: "recognize", ocrProvider: chosen, ...ai });
        this.d.changed(lib);
        this.success(here, "import:inbox.reOcrDone");
        if (sameLibrary()) this.settled(item, lib, "resplit");
      } catch (e) {
        if (here()) this.d.toast({ level: "error", text: this.words(e) });
      }
    });
  }
}
