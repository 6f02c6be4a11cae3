// The review pane of one inbox item: its header, the source it came from (none, the staged text
// or the original page image), the candidate's text in the structured form or the source
// editor, its issues and the review actions. It is the side pane of the selected inbox item and,
// in wide form, the body of a review run. Its state, its automatic save and lint and its
// back-end calls are the ReviewPaneController's; the pane draws them and forwards the acts.
import { forwardRef, useEffect, useImperativeHandle, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand } from "../../shared/backend";
import { useController } from "../../shared/useController";
import { useToasts } from "../../shared/toasts";
import { currentAiChoice } from "../../ai/modelChoice";
import { DraftForm, ADVANCED_LABEL } from "../../editor/NewQuestionDialog";
import { MetaForm } from "../../editor/MetaForm";
import { SourceEditor } from "../../editor/SourceEditor";
import { lintLine } from "../../editor/editorLogic";
import { readDraft } from "../../model/draft";
import { parseQuestion } from "../../model/questionSource";
import { getShell } from "../../ipc/shell";
import { QuestionText } from "../../render/QuestionText";
import { idComesWithApproval, confidenceLevel, confidencePercent, renderTextRef, reviewIssues, sourceInfo, type InboxItem, type LintFinding } from "./inboxModel";
import { notifyInboxChanged } from "./inboxEvents";
import { fieldHighlights, FULL_PAGE, pageImagePath, regionBetween, sameRegion, type Region } from "./reviewPaneLogic";
import { failureText, pageReviewSession, ReviewPaneController, type ReviewPaneDeps, type ReviewSession } from "./reviewPaneController";
import type { RunOutcome } from "./reviewRunState";
import "./review.css";
import type { Invoke } from "../../ipc/commands";
import type { AiChoice } from "../../ai/modelChoice";

/** Said after the missing-id note of a staged candidate. */
const ID_GIVEN_ON_APPROVAL = "（入库时自动分配）";

export { failureText };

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
  /** The AI choice of the library (tests pass their own). */
  aiChoice?: (libPath: string) => Promise<AiChoice | null>;
  /** The panes sharing one write at a time and the page's edits (tests pass their own). */
  session?: ReviewSession;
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
  const { t, i18n } = useTranslation();
  const toasts = useToasts();
  const session = props.session ?? pageReviewSession;
  const deps: ReviewPaneDeps = {
    libPath,
    item,
    readOnly,
    invoke: props.invoke ?? invokeCommand,
    aiChoice: props.aiChoice ?? currentAiChoice,
    changed: notifyInboxChanged,
    onSettled: props.onSettled,
    session,
    toast: toasts.push,
    t: (k, v) => t(k, v ?? {}),
    words: (e) => failureText(i18n, e),
  };
  const c = useController((d: ReviewPaneDeps) => new ReviewPaneController(d), deps);
  const { text, original, lint, lintUnavailable, advanced, tab, formError, local, sourceCaret, showDuplicates, providers, provider, region } = useSyncExternalStore(c.subscribe, c.state, c.state);
  const busy = useSyncExternalStore(session.subscribe, () => session.state().busy, () => session.state().busy);
  const candidate = item.candidate ?? null;
  const pending = item.origin === "pending" && candidate !== null;
  const libraryReview = item.origin === "library" && item.question_id != null;
  const info = sourceInfo(item);
  const isOcr = candidate?.source_type === "ocr" || candidate?.source_type === "ocr-dedup-hit";

  // A new library or item: the pane opens it, and leaves it (its waiting edit saved) when it goes.
  const viewKey = `${libPath}\n${item.id}`;
  useEffect(() => c.open(), [c, viewKey]);

  const reading = useMemo(() => readDraft(text), [text]);
  const shown = local && local.text === text ? local.draft : reading.mode === "draft" ? reading.draft : null;
  const structured = !advanced && reading.mode === "draft";
  const changeText = (next: string) => c.changeText(next);

  const blockedReason = c.blockedReason();
  const lintErrors = blockedReason !== undefined;
  const approve = () => void c.approve();
  const discard = () => void c.discard();
  const skip = () => c.skip();
  const restructure = () => void c.restructure();
  const recognize = () => void c.recognize();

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
      <PageImage sourceRef={candidate.source_ref} region={region} onRegion={readOnly ? undefined : (r) => c.setRegion(r)} />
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
          <input type="checkbox" checked={advanced || !structured} disabled={reading.mode !== "draft" || readOnly} onChange={(e) => c.setAdvanced(e.target.checked)} />
          {ADVANCED_LABEL}
        </label>
        {structured && shown ? (
          <DraftForm draft={shown} onChange={(d) => c.editDraft(d)} />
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
            <button type="button" role="tab" aria-selected={tab === "edit"} onClick={() => c.setTab("edit")}>
              {t("import:inbox.editTab")}
            </button>
            <button type="button" role="tab" aria-selected={tab === "preview"} onClick={() => c.setTab("preview")}>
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
            <select aria-label={t("import:inbox.reOcrPickProvider")} value={provider} disabled={readOnly || busy} onChange={(e) => c.chooseProvider(Number(e.target.value))}>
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
          <button type="button" className="kv-review-duplicates" aria-expanded={showDuplicates} aria-label={t("import:inbox.duplicatesAriaLabel", { count: duplicates.length })} onClick={() => c.toggleDuplicates()}>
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
    // A file of this computer that is no page picture (the scanned document itself): the page
    // picture is not there, which is what a teacher needs to know, not where the file lies.
    const local = typeof sourceRef === "string" && /^(\/|[A-Za-z]:[\\/])/.test(sourceRef);
    return (
      <section className="kv-review-image kv-review-image-none">
        <h4>{t("import:inbox.originalImage")}</h4>
        <p>{local ? t("import:inbox.originalImageMissing") : typeof sourceRef === "string" ? sourceRef : ""}</p>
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
