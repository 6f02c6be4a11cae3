// The review pane of one inbox item: its header, the source it came from (none, the staged text
// or the original page image), the candidate's text in the structured form or the source
// editor, its issues and the review actions. It is the side pane of the selected inbox item and,
// in wide form, the body of a review run.
//
// Edits of a pending candidate are saved 400 ms after the last change and linted after the same
// delay; an approval flushes the waiting save first. Only one write action of any review pane
// runs at a time; a reply that comes back after the pane moved to another item or library
// changes nothing on screen.
import { forwardRef, useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand } from "../../shared/backend";
import { useToasts } from "../../shared/toasts";
import { currentAiChoice } from "../../ai/modelChoice";
import { DraftForm, ADVANCED_LABEL } from "../../editor/NewQuestionDialog";
import { MetaForm } from "../../editor/MetaForm";
import { SourceEditor } from "../../editor/SourceEditor";
import { lintItemsOf, lintLine, type LintItem } from "../../editor/editorLogic";
import { asAppError, errorDetail, errorText } from "../../i18n/errorText";
import { readDraft, type Draft } from "../../model/draft";
import { parseQuestion } from "../../model/questionSource";
import { getShell } from "../../ipc/shell";
import { QuestionText } from "../../render/QuestionText";
import { blockingLintErrors, idComesWithApproval, confidenceLevel, confidencePercent, renderTextRef, reviewIssues, sourceInfo, type InboxItem, type LintFinding } from "./inboxModel";
import { notifyInboxChanged } from "./inboxEvents";
import { AUTOSAVE_MS, PendingSaver } from "./pendingSave";
import {
  fieldHighlights,
  FULL_PAGE,
  pageImagePath,
  recognitionProviders,
  regionBetween,
  regionOf,
  RequestCounter,
  sameRegion,
  type OcrProviderChoice,
  type Region,
  applyDraftEdit,
} from "./reviewPaneLogic";
import type { RunOutcome } from "./reviewRunState";
import "./review.css";
import type { Invoke } from "../../ipc/commands";

/** Said beside a greyed 入库 after the lint summary. */
const APPROVAL_BLOCKED = "修正后才能入库";
/** Said after the missing-id note of a staged candidate. */
const ID_GIVEN_ON_APPROVAL = "（入库时自动分配）";

/** A failure's text: the catalogue's for an application error with a message key, else the
 *  back end's own words. */
export function failureText(i18n: Parameters<typeof errorText>[0], error: unknown): string {
  return asAppError(error) ? errorText(i18n, error) : errorDetail(error);
}

// One write action of the review panes at a time, across panes: a pane that replaced another
// still waits for the write its predecessor began.
const writes = (() => {
  let busy = false;
  const watchers = new Set<() => void>();
  return {
    busy: () => busy,
    set(v: boolean) {
      busy = v;
      for (const w of [...watchers]) w();
    },
    subscribe(w: () => void) {
      watchers.add(w);
      return () => void watchers.delete(w);
    },
  };
})();

// The newest text of every candidate edited in this page's life, by library and item: a pane
// that comes back to an item shows its edit, not the text the inbox listed before the edit was
// saved.
const editedTexts = new Map<string, string>();

export interface ReviewPaneHandle {
  approve(): void;
  discard(): void;
  skip(): void;
}

export interface ReviewPaneProps {
  libPath: string;
  item: InboxItem;
  /** The wide form of a review run: source, form and preview side by side. */
  wide?: boolean;
  /** A processed item of a review run: shown, not changed. */
  readOnly?: boolean;
  /** An action ended the item's review (the inbox has changed unless it was skipped). */
  onSettled?(item: InboxItem, outcome: RunOutcome): void;
  onFullScreen?(): void;
  invoke?: Invoke;
}

const NOT_TEXT_INPUTS = new Set(["checkbox", "radio", "button", "submit", "reset"]);

/** Whether a key press at `target` goes into a text: a text field, a list box or the editor. */
const isTyping = (target: EventTarget | null) => {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLInputElement) return !NOT_TEXT_INPUTS.has(target.type);
  return target.isContentEditable || target.tagName === "TEXTAREA" || target.tagName === "SELECT" || target.closest(".cm-editor") !== null;
};

export { isTyping };

export const ReviewPane = forwardRef<ReviewPaneHandle, ReviewPaneProps>(function ReviewPane(props, ref) {
  const { libPath, item, wide, readOnly } = props;
  const invoke = props.invoke ?? invokeCommand;
  const { t, i18n } = useTranslation();
  const toasts = useToasts();
  const candidate = item.candidate ?? null;
  const pending = item.origin === "pending" && candidate !== null;
  // The library question this item reviews; null for a staged candidate.
  const reviewedId = item.origin === "library" ? item.question_id ?? null : null;
  const libraryReview = reviewedId !== null;
  const info = sourceInfo(item);
  const isOcr = candidate?.source_type === "ocr" || candidate?.source_type === "ocr-dedup-hit";

  const viewKey = `${libPath}\n${item.id}`;
  const [text, setText] = useState(() => editedTexts.get(viewKey) ?? candidate?.tex ?? "");
  // The text as staged, for the source pane.
  const original = useMemo(() => candidate?.tex ?? "", [viewKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const [advanced, setAdvanced] = useState(false);
  const [tab, setTab] = useState<"edit" | "preview">("edit");
  const [formError, setFormError] = useState<string | null>(null);
  const [lint, setLint] = useState<LintItem[]>(() => lintItemsOf(candidate?.lint ?? []));
  const [lintUnavailable, setLintUnavailable] = useState(false);
  const [showDuplicates, setShowDuplicates] = useState(false);
  const [providers, setProviders] = useState<OcrProviderChoice[]>(() => recognitionProviders([]));
  const [provider, setProvider] = useState(0);
  const storedRegion = useMemo(() => regionOf(candidate?.ocr_region), [candidate?.ocr_region]);
  const [region, setRegion] = useState<Region>(storedRegion);
  const busy = useSyncExternalStore(writes.subscribe, writes.busy, writes.busy);

  // The library and item this pane shows now; replies for others are dropped.
  const liveKey = useRef(viewKey);
  liveKey.current = viewKey;
  // The pane's library; it outlives the pane, so that the outcome of an item the user has left
  // still reaches the run while the library stays.
  const liveLib = useRef(libPath);
  liveLib.current = libPath;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);
  const stillShown = (key: string) => mounted.current && liveKey.current === key;

  // The saver of this item; a pane moved to another item saves the waiting edit to its own item.
  const saverRef = useRef<PendingSaver | null>(null);
  useEffect(() => {
    if (!pending || !candidate) return;
    const itemId = candidate.item_id;
    const saver = new PendingSaver(
      (tex) => invoke("import_update_pending", { libPath, itemId, tex }),
      (e) => toasts.push({ level: "error", text: t("import:inbox.saveEditFailed", { error: failureText(i18n, e) }) }),
    );
    saverRef.current = saver;
    return () => {
      void saver.flush();
      saver.close();
      if (saverRef.current === saver) saverRef.current = null;
    };
    // A new item brings a new saver; its callbacks read the newest toasts and texts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [libPath, candidate?.item_id, pending]);

  // A new item: its own text, findings and region.
  useEffect(() => {
    setText(editedTexts.get(viewKey) ?? candidate?.tex ?? "");
    setLint(lintItemsOf(candidate?.lint ?? []));
    setLintUnavailable(false);
    setRegion(regionOf(candidate?.ocr_region));
    setFormError(null);
    setShowDuplicates(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [viewKey]);

  // Lint after the same delay as the save.
  const lintRequests = useRef(new RequestCounter());
  useEffect(() => {
    const key = viewKey;
    const timer = setTimeout(() => {
      const n = lintRequests.current.begin(key);
      invoke("lint_text", { text }).then(
        (reply) => {
          if (!lintRequests.current.current(n, liveKey.current) || !mounted.current) return;
          setLintUnavailable(false);
          setLint(lintItemsOf(reply));
        },
        () => {
          if (!lintRequests.current.current(n, liveKey.current) || !mounted.current) return;
          setLintUnavailable(true);
        },
      );
    }, AUTOSAVE_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [text]);

  useEffect(() => {
    if (!isOcr) return;
    let live = true;
    invoke("ocr_custom_list", { libPath }).then(
      (rows) => live && setProviders(recognitionProviders(rows)),
      () => undefined,
    );
    return () => void (live = false);
  }, [invoke, libPath, isOcr]);

  const changeText = (next: string) => {
    if (readOnly) return;
    setText(next);
    if (!pending) return;
    editedTexts.set(viewKey, next);
    saverRef.current?.edit(next);
  };

  const reading = useMemo(() => readDraft(text), [text]);
  const [local, setLocal] = useState<{ draft: Draft; text: string } | null>(null);
  const shown = local && local.text === text ? local.draft : reading.mode === "draft" ? reading.draft : null;
  const structured = !advanced && reading.mode === "draft";
  // Where the source view puts its caret when a keystroke in the form turned the question into
  // another kind: the form gives up, and the next keys go on in the source from there.
  const [sourceCaret, setSourceCaret] = useState<number | null>(null);
  const editDraft = (draft: Draft) => {
    const edit = applyDraftEdit(text, draft);
    if (edit.view === "refused") {
      setFormError(edit.error ? t(edit.error.key, edit.error.values) : t("editor:structuredEditor.serializeFailedFallback"));
      if (edit.toSource) setAdvanced(true);
      return;
    }
    if (edit.view === "form") {
      setLocal({ draft, text: edit.text });
      setFormError(null);
      changeText(edit.text);
      return;
    }
    setFormError(t(edit.error.key, edit.error.values));
    setSourceCaret(edit.caret);
    setAdvanced(true);
    changeText(edit.text);
  };

  const blocking = pending ? blockingLintErrors(lint) : lint.filter((l) => l.severity === "error");
  const lintErrors = blocking.length > 0;
  // Why 入库 is greyed out: the count and every error that holds it up.
  const blockedReason = lintErrors
    ? `${t("import:inbox.issueLintSummary", { errors: blocking.length, warnings: lint.filter((l) => l.severity === "warning").length })}，${APPROVAL_BLOCKED}：${blocking.map(lintLine).join("；")}`
    : undefined;
  const fail = (key: string, e: unknown) => toasts.push({ level: "error", text: t(key, { error: failureText(i18n, e) }) });

  // Runs one write action: none while another runs; its reply counts only for this view.
  const write = useCallback(
    async (action: (here: () => boolean, sameLibrary: () => boolean) => Promise<void>) => {
      if (writes.busy()) return;
      writes.set(true);
      const key = liveKey.current;
      const library = liveLib.current;
      try {
        await action(
          () => stillShown(key),
          () => liveLib.current === library,
        );
      } finally {
        writes.set(false);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const settled = (outcome: RunOutcome) => {
    if (outcome !== "skipped") editedTexts.delete(`${libPath}\n${item.id}`);
    props.onSettled?.(item, outcome);
  };
  const lib = libPath;

  const approve = () => {
    if (readOnly || !candidate || lintErrors) return;
    void write(async (here, sameLibrary) => {
      try {
        if (reviewedId !== null) {
          await invoke("inbox_complete_review", { libPath: lib, questionId: reviewedId, editedTex: text });
          notifyInboxChanged(lib);
          if (here()) toasts.push({ level: "success", text: t("import:inbox.reviewCompleted") });
        } else {
          // The waiting edit goes first; a failed save stops the approval (its toast said why).
          if (saverRef.current && !(await saverRef.current.flush())) return;
          await invoke("import_approve", { libPath: lib, itemId: candidate.item_id, reassignId: false, markReview: false });
          notifyInboxChanged(lib);
          if (here()) toasts.push({ level: "success", text: t("import:inbox.approved") });
        }
        if (sameLibrary()) settled("approved");
      } catch (e) {
        if (here()) fail(libraryReview ? "import:inbox.reviewCompleteFailed" : "import:inbox.approveFailed", e);
      }
    });
  };

  const discard = () => {
    if (readOnly || !pending || !candidate) return;
    void write(async (here, sameLibrary) => {
      try {
        // The waiting edit is saved first: a refused discard must not lose it.
        await saverRef.current?.flush();
        await invoke("import_discard", { libPath: lib, itemId: candidate.item_id });
        notifyInboxChanged(lib);
        if (here()) toasts.push({ level: "success", text: t("import:inbox.discardedSuccess") });
        if (sameLibrary()) settled("discarded");
      } catch (e) {
        if (here()) fail("import:inbox.discardFailed", e);
      }
    });
  };

  const skip = () => {
    if (readOnly) return;
    settled("skipped");
  };

  const restructure = () => {
    if (readOnly || !pending || !candidate) return;
    void write(async (here, sameLibrary) => {
      try {
        const choice = await currentAiChoice(lib);
        if (!choice) {
          if (here()) toasts.push({ level: "warning", text: t("import:inbox.aiDisabledHint") });
          return;
        }
        if (saverRef.current && !(await saverRef.current.flush())) return;
        const ai = { aiProvider: choice.provider, aiModel: choice.model, aiApiKey: null, templateDir: null, cacheDir: null };
        if (isOcr) await invoke("import_ocr_reprocess", { libPath: lib, itemId: candidate.item_id, action: "resplit", ocrProvider: null, ...ai });
        else await invoke("import_resplit", { libPath: lib, itemId: candidate.item_id, ...ai });
        notifyInboxChanged(lib);
        if (sameLibrary()) settled("resplit");
      } catch (e) {
        if (here()) toasts.push({ level: "error", text: failureText(i18n, e) });
      }
    });
  };

  const recognize = () => {
    if (readOnly || !pending || !candidate || !isOcr) return;
    const chosen = providers[provider] ?? providers[0];
    void write(async (here, sameLibrary) => {
      try {
        const choice = await currentAiChoice(lib);
        if (!choice) {
          if (here()) toasts.push({ level: "warning", text: t("import:inbox.aiDisabledHint") });
          return;
        }
        if (saverRef.current && !(await saverRef.current.flush())) return;
        if (!sameRegion(region, storedRegion)) await invoke("import_update_ocr_region", { libPath: lib, itemId: candidate.item_id, region });
        await invoke("import_ocr_reprocess", {
          libPath: lib,
          itemId: candidate.item_id,
          action: "recognize",
          ocrProvider: chosen,
          aiProvider: choice.provider,
          aiModel: choice.model,
          aiApiKey: null,
          templateDir: null,
          cacheDir: null,
        });
        notifyInboxChanged(lib);
        if (here()) toasts.push({ level: "success", text: t("import:inbox.reOcrDone") });
        if (sameLibrary()) settled("resplit");
      } catch (e) {
        if (here()) toasts.push({ level: "error", text: failureText(i18n, e) });
      }
    });
  };

  useImperativeHandle(ref, () => ({ approve, discard, skip }));

  // The issues of the text on screen: its newest findings in place of those of staging.
  const liveLint: LintFinding[] = lint.map((l) => ({ rule: l.rule, severity: l.severity, line: l.line ?? 0, message: l.message }));
  const issues = reviewIssues(candidate ? { ...item, candidate: { ...candidate, lint: liveLint } } : item);
  const highlights = fieldHighlights(candidate);
  const marked = new Set(highlights.map((h) => h.field));
  const level = confidenceLevel(candidate?.confidence);
  const duplicates = Array.isArray(candidate?.duplicates) ? candidate.duplicates : [];

  const left: ReactNode =
    !info || info.leftPane === "none" || !candidate ? null : info.leftPane === "image" ? (
      <PageImage sourceRef={candidate.source_ref} region={region} onRegion={readOnly ? undefined : setRegion} />
    ) : (
      <section className="kv-review-source" aria-label={t("import:inbox.originalText")}>
        <h4>
          {t("import:inbox.originalText")}
          {candidate.source_ref ? ` · ${candidate.source_ref}` : ""}
        </h4>
        <pre>{original}</pre>
      </section>
    );

  const editor = (
    <div className={`kv-review-editor${[...marked].map((f) => ` kv-mark-${f}`).join("")}`}>
      {highlights.length > 0 && (
        <ul className="kv-review-highlights">
          {highlights.map((h, i) => (
            <li key={i} data-field={h.field}>
              {t(h.key, h.values)}
            </li>
          ))}
        </ul>
      )}
      <fieldset className="kv-review-fields" disabled={readOnly}>
        <MetaForm text={text} onChange={changeText} disabled={readOnly} />
        <label className="kv-advanced-toggle">
          <input type="checkbox" checked={advanced || !structured} disabled={reading.mode !== "draft" || readOnly} onChange={(e) => {
              setSourceCaret(null);
              setAdvanced(e.target.checked);
            }} />
          {ADVANCED_LABEL}
        </label>
        {structured && shown ? (
          <DraftForm draft={shown} onChange={editDraft} />
        ) : (
          <>
            {reading.mode === "source" && <p className="kv-source-reason">{t(`editor:structuredEditor.sourceReason.${reading.reason}`)}</p>}
            <SourceEditor text={text} onChange={changeText} diagnostics={lint} readOnly={readOnly} focusAt={sourceCaret ?? undefined} />
          </>
        )}
      </fieldset>
      {formError && (
        <p className="kv-review-form-error" role="alert">
          {formError}
        </p>
      )}
    </div>
  );

  const preview = <ReviewPreview text={text} questionId={item.question_id ?? undefined} />;

  return (
    <section className={`kv-review-pane${wide ? " kv-review-wide" : ""}${readOnly ? " kv-review-readonly" : ""}`} data-item-id={item.id} aria-busy={busy}>
      <header className="kv-review-header">
        <span className={`kv-review-type${marked.has("type") ? " kv-marked" : ""}`}>{candidate?.type || t("import:inbox.unlabeledType")}</span>
        <span className="kv-review-subject">{candidate?.subject || t("import:inbox.unlabeledSubject")}</span>
        <span className="kv-review-kind">{info?.label ?? candidate?.source_type ?? ""}</span>
        {lintUnavailable && <span className="kv-review-lint-unavailable">{t("import:inbox.lintUnavailable")}</span>}
        <span className={`kv-confidence kv-confidence-${level}`}>
          {level === "invalid" ? t("import:inbox.confidenceInvalid") : confidencePercent(candidate?.confidence as number)}
        </span>
        {!wide && (
          <span className="kv-review-tabs" role="tablist">
            <button type="button" role="tab" aria-selected={tab === "edit"} onClick={() => setTab("edit")}>
              {t("import:inbox.editTab")}
            </button>
            <button type="button" role="tab" aria-selected={tab === "preview"} onClick={() => setTab("preview")}>
              {t("import:inbox.previewTab")}
            </button>
          </span>
        )}
      </header>
      {readOnly && <p className="kv-review-settled">{t("import:reviewRun.settledHint")}</p>}
      <div className="kv-review-body">
        {wide ? (
          <>
            {left}
            {editor}
            {preview}
          </>
        ) : tab === "edit" ? (
          <>
            {left}
            {editor}
          </>
        ) : (
          preview
        )}
      </div>
      <ul className="kv-review-issues">
        {issues.map((issue, i) => (
          <li key={i} className={`kv-issue kv-issue-${issue.severity}`} data-issue={issue.kind}>
            {[issue.message ? renderTextRef(t, issue.message, (k) => i18n.exists(k)) : "", issue.text ?? ""].filter((x) => x !== "").join("：")}
          </li>
        ))}
        {lint.map((l, i) =>
          // The missing id of a staged candidate is given by the approval: a note, not an error.
          pending && idComesWithApproval(l) ? (
            <li key={`l${i}`} className="kv-review-lint kv-issue-info" data-rule={l.rule}>
              {`ℹ ${l.line === null ? "L–" : `L${l.line}`} ${l.rule} ${l.message}${ID_GIVEN_ON_APPROVAL}`}
            </li>
          ) : (
            <li key={`l${i}`} className={`kv-review-lint kv-issue-${l.severity}`} data-rule={l.rule}>
              {lintLine(l)}
            </li>
          ),
        )}
      </ul>
      <div className="kv-review-actions">
        {libraryReview ? (
          <button type="button" className="kv-review-approve" disabled={readOnly || busy || lintErrors} title={blockedReason} onClick={approve}>
            {t("import:inbox.completeReview")}
          </button>
        ) : (
          <button type="button" className="kv-review-approve" disabled={readOnly || busy || lintErrors || !pending} title={blockedReason} onClick={approve}>
            {t("import:inbox.approve")}
          </button>
        )}
        {blockedReason !== undefined && !readOnly && (
          <p className="kv-review-blocked" role="status">
            {blockedReason}
          </p>
        )}
        <button type="button" className="kv-review-skip" disabled={readOnly} onClick={skip}>
          {t("import:inbox.skip")}
        </button>
        <button type="button" className="kv-review-discard" disabled={readOnly || busy || !pending} onClick={discard}>
          {t("import:inbox.discard")}
        </button>
        <button type="button" className="kv-review-resplit" disabled={readOnly || busy || !pending} onClick={restructure}>
          {t("import:inbox.resplitStructure")}
        </button>
        {isOcr && pending && (
          <span className="kv-review-reocr">
            <select aria-label={t("import:inbox.reOcrPickProvider")} value={provider} disabled={readOnly || busy} onChange={(e) => setProvider(Number(e.target.value))}>
              {providers.map((p, i) => (
                <option key={i} value={i}>
                  {p.kind === "mineru_saas" ? "MinerU" : p.kind === "mathpix" ? "Mathpix" : t("import:inbox.reOcrLocalMineru")}
                </option>
              ))}
            </select>
            <button type="button" className="kv-review-recognize" disabled={readOnly || busy} onClick={recognize}>
              {t("import:inbox.reOcr")}
            </button>
          </span>
        )}
        {duplicates.length > 0 && (
          <button type="button" className="kv-review-duplicates" aria-expanded={showDuplicates} aria-label={t("import:inbox.duplicatesAriaLabel", { count: duplicates.length })} onClick={() => setShowDuplicates((s) => !s)}>
            {t("import:inbox.duplicateCount", { count: duplicates.length })}
          </button>
        )}
        {props.onFullScreen && !wide && (
          <button type="button" className="kv-review-fullscreen" title={t("import:inbox.fullscreenReviewHint")} onClick={props.onFullScreen}>
            {t("import:inbox.openFullscreenReview")}
          </button>
        )}
      </div>
      {showDuplicates && (
        <ul className="kv-review-duplicate-list">
          {duplicates.map((d, i) => (
            <li key={i} data-qid={d.qid}>
              <strong>{d.qid}</strong> {t(d.source === "local" ? "import:inbox.duplicateSourceLocal" : "import:inbox.duplicateSourcePublic")} ·{" "}
              {t("import:inbox.duplicateSimilarity", { percent: Math.round((Number(d.similarity) || 0) * 100) })}
              <details>
                <summary>{t("import:inbox.duplicateCompare")}</summary>
                <div className="kv-review-compare">
                  <div>
                    <h5>{t("import:inbox.duplicateCurrent")}</h5>
                    <pre>{text}</pre>
                  </div>
                  <div>
                    <h5>{t("import:inbox.duplicateLibrary")}</h5>
                    <pre>{d.raw}</pre>
                  </div>
                </div>
              </details>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
});

// The question as it will read: stem, choices and solution of the current text.
function ReviewPreview({ text, questionId }: { text: string; questionId?: string }) {
  const q = useMemo(() => parseQuestion(text), [text]);
  return (
    <section className="kv-review-preview">
      <QuestionText tex={q.stem} questionId={questionId} />
      {q.choices.length > 0 && (
        <ol className="kv-review-preview-choices" type="A">
          {q.choices.map((c, i) => (
            <li key={i} className={c.correct ? "kv-correct" : undefined}>
              <QuestionText tex={c.text} questionId={questionId} />
            </li>
          ))}
        </ol>
      )}
      {q.solution && <QuestionText tex={q.solution} questionId={questionId} />}
    </section>
  );
}

// The original page of an OCR candidate with the region it was cut from; dragging over the
// page draws a new region.
function PageImage({ sourceRef, region, onRegion }: { sourceRef: unknown; region: Region; onRegion?: (r: Region) => void }) {
  const { t } = useTranslation();
  const path = pageImagePath(sourceRef);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const start = useRef<{ x: number; y: number } | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const point = (e: React.MouseEvent) => {
    const r = box.current?.getBoundingClientRect();
    if (!r || r.width === 0 || r.height === 0) return { x: 0, y: 0 };
    return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
  };
  if (!path) {
    return (
      <section className="kv-review-image kv-review-image-none">
        <h4>{t("import:inbox.originalImage")}</h4>
        <p>{typeof sourceRef === "string" ? sourceRef : ""}</p>
      </section>
    );
  }
  return (
    <section className="kv-review-image">
      <h4>{t("import:inbox.originalImage")}</h4>
      {failed ? (
        <p className="kv-review-image-failed">
          {t("import:ocrRegion.loadFailed")}{" "}
          <button type="button" onClick={() => (setFailed(false), setAttempt((a) => a + 1))}>
            {t("import:ocrRegion.retryLoad")}
          </button>
        </p>
      ) : (
        <div
          className="kv-review-page"
          ref={box}
          onMouseDown={(e) => {
            if (!onRegion) return;
            e.preventDefault();
            start.current = point(e);
          }}
          onMouseUp={(e) => {
            const from = start.current;
            start.current = null;
            if (!from || !onRegion) return;
            const r = regionBetween(from, point(e));
            if (r) onRegion(r);
          }}
        >
          <img key={attempt} src={getShell().assetUrl(path)} alt={t("import:ocrRegion.originalAlt")} draggable={false} onError={() => setFailed(true)} />
          <div
            className="kv-review-region"
            aria-label={t("import:ocrRegion.regionAriaLabel")}
            style={{ left: `${region.x * 100}%`, top: `${region.y * 100}%`, width: `${region.width * 100}%`, height: `${region.height * 100}%` }}
          />
        </div>
      )}
      {onRegion && !sameRegion(region, FULL_PAGE) && (
        <button type="button" className="kv-review-region-reset" onClick={() => onRegion(FULL_PAGE)}>
          {t("import:ocrRegion.resetFull")}
        </button>
      )}
    </section>
  );
}
