// The review inbox of the open library: everything staged by an import waits here until it is
// approved into the library or discarded. The header filters, sorts and switches the view; the
// content offers the bulk paths first (deterministic sources confirmed together, OCR results
// approved for later review), then the failed pages, then one card per candidate. Its state and
// back-end calls are the InboxController's.
import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { formatDateTime } from "../../i18n/dateTime";
import { captureTelemetry, invokeCommand } from "../../shared/backend";
import { useToasts } from "../../shared/toasts";
import { ErrorDetails } from "../../shared/ErrorDetails";
import { currentAiChoice, type AiChoice } from "../../ai/modelChoice";
import { hasText } from "../../i18n/catalogue";
import { failureLines, rejectionLines, splitFailure } from "./ocrFailure";
import { blankTexComments, parseQuestion } from "../../model/questionSource";
import { QuestionText } from "../../render/QuestionText";
import { cutSource } from "../../render/questionText";
import { InboxController, type InboxDeps } from "./inboxController";
import { notifyInboxChanged, useInboxRevision } from "./inboxEvents";
import {
  confidenceLevel,
  confidencePercent,
  hasLintError,
  lintCounts,
  itemError,
  ocrBatchEligibility,
  offersReassign,
  renderTextRef,
  sourceInfo,
  SOURCE_BUCKETS,
  SOURCE_TYPES,
  type BucketFilter,
  type InboxItem,
  type SourceBucket,
  type StatusFilter,
} from "./inboxModel";
import "./inbox.css";
import type { Invoke } from "../../ipc/commands";


export interface InboxScreenProps {
  libPath: string;
  /** The inbox id of the item shown in the side pane. */
  selectedId: string | null;
  onSelect(item: InboxItem | null): void;
  onStartReview(items: InboxItem[]): void;
  /** Told the number of rows after each load (the sidebar shows it). */
  onCount?(count: number): void;
  /** The back end (tests pass their own). */
  invoke?: Invoke;
  /** The AI choice of the library (tests pass their own). */
  aiChoice?: (libPath: string) => Promise<AiChoice | null>;
}

/** How long a write may wait before the header says the queue is slow. */
export { SLOW_WRITE_MS } from "./inboxController";

// The labels of the status filter as the screen names the inbox's states.
const STATUS_FILTERS: { value: StatusFilter; label: string; key?: string }[] = [
  { value: "all", label: "全部", key: "import:inbox.statusAll" },
  { value: "ready_to_import", label: "可入库" },
  { value: "needs_review", label: "待校对" },
  { value: "failed", label: "失败", key: "import:inbox.statusFailed" },
];

const BUCKET_LABELS: Record<SourceBucket, { label: string; key?: string }> = {
  text: { label: "文本", key: "import:inbox.sourceText" },
  ocr: { label: "OCR" },
  word: { label: "Word" },
  excel: { label: "Excel" },
  web: { label: "网页", key: "import:inbox.sourceWeb" },
};

const OCR_BATCH_TITLE = "OCR 批量入库（跳过逐题校对）";
const REASSIGN_RETRY = "重新分配 id 重试";
const STEM_CHARS = 160;
const TITLE_CHARS = 30;

/** The stem a card shows (question text, cut where a reader can stop): the question's stem,
 *  else the beginning of a raw text without its META lines. */
function stemOf(item: InboxItem, limit = STEM_CHARS): { stem: string; parsed: boolean } {
  const tex = item.candidate?.tex ?? "";
  try {
    const stem = parseQuestion(tex).stem.trim();
    if (stem) return { stem: cutSource(stem, limit), parsed: true };
  } catch {
    return { stem: "", parsed: false };
  }
  const plain = blankTexComments(tex).replace(/\n(?:[ \t]*\n)+/g, "\n").trim();
  return { stem: cutSource(plain, limit), parsed: true };
}

/** A row's title: the beginning of its stem, or its id when it has none. */
function shortTitle(item: InboxItem): string {
  return stemOf(item, TITLE_CHARS).stem || item.id;
}

/** A row's title as it is shown: the stem typeset, or the id. */
function ShownTitle({ item }: { item: InboxItem }) {
  const { stem } = stemOf(item, TITLE_CHARS);
  return stem ? <QuestionText tex={stem} inline /> : <>{item.id}</>;
}

export function InboxScreen(props: InboxScreenProps) {
  const { libPath, selectedId, onSelect, onStartReview } = props;
  const invoke: Invoke = props.invoke ?? invokeCommand;
  const aiChoice = props.aiChoice ?? currentAiChoice;
  const { t, i18n } = useTranslation();
  const toasts = useToasts();
  const revision = useInboxRevision(libPath);

  const tt = useCallback((key: string, params?: Record<string, unknown>) => String(t(key, params ?? {})), [t]);
  const known = useCallback((key: string) => hasText(i18n, key), [i18n]);

  const deps: InboxDeps = { libPath, selectedId, onSelect, onCount: props.onCount, invoke, aiChoice, toast: toasts.push, text: tt, capture: captureTelemetry, changed: notifyInboxChanged, failure: (e) => rejectionLines(i18n, e) };
  const [inbox] = useState(() => new InboxController(deps));
  // Each reply is checked against the library the screen shows now.
  inbox.bind(deps);
  const s = useSyncExternalStore(inbox.subscribe, inbox.state, inbox.state);
  const { items, status, bucket, sort, grid, slow, busy, batchSel, batchErrors, ocrSel, ocrErrors, history, all, shown, filtered, withCandidate, raws, batch, ocrRows, failedGroups, cards } = s;

  // A new library: nothing of the old one's state stays.
  useEffect(() => inbox.reset(), [inbox, libPath]);
  useEffect(() => inbox.load(), [inbox, libPath, revision, invoke, toasts, tt]);
  useEffect(() => () => inbox.dispose(), [inbox]);

  const importSelected = () => inbox.importSelected();
  const reassignRetry = (itemId: string) => inbox.reassignRetry(itemId);
  const ocrApprove = () => inbox.ocrApprove();
  const retry = (item: InboxItem) => inbox.retry(item);
  const discard = (item: InboxItem) => inbox.discard(item);
  const restructure = () => inbox.restructure();
  const toggleHistory = () => inbox.toggleHistory();
  const clearFilters = () => inbox.clearFilters();

  const label = (x: { label: string; key?: string }) => (x.key ? tt(x.key) : x.label);

  const header = (
    <header className="kv-inbox-header">
      <h2 className="kv-inbox-title">{tt("import:inbox.title")}</h2>
      <span className="kv-inbox-count">{filtered ? `${cards.length}/${withCandidate.length}` : String(withCandidate.length)}</span>
      {slow && (
        <span className="kv-inbox-slow" role="status">
          {tt("import:inbox.slowQueuedNotice")}
        </span>
      )}
      <button type="button" className="kv-inbox-start-review" disabled={withCandidate.length === 0} onClick={() => onStartReview(withCandidate)}>
        {tt("import:inbox.startReview", { count: withCandidate.length })}
      </button>
      {raws.length > 0 && (
        <button type="button" className="kv-inbox-restructure" disabled={busy} onClick={() => void restructure()}>
          {tt("import:inbox.batchRestructure")}
        </button>
      )}
      <select className="kv-inbox-status-filter" aria-label={tt("import:inbox.statusFilterAriaLabel")} value={status} onChange={(e) => inbox.setStatus(e.target.value as StatusFilter)}>
        {STATUS_FILTERS.map((s) => (
          <option key={s.value} value={s.value}>
            {label(s)}
          </option>
        ))}
      </select>
      <select className="kv-inbox-source-filter" aria-label={tt("import:inbox.sourceFilterAriaLabel")} value={bucket} onChange={(e) => inbox.setBucket(e.target.value as BucketFilter)}>
        <option value="all">{tt("import:inbox.sourceAll")}</option>
        {SOURCE_BUCKETS.map((b) => (
          <option key={b} value={b}>
            {label(BUCKET_LABELS[b])}
          </option>
        ))}
      </select>
      <button type="button" className="kv-inbox-sort" data-sort={sort} onClick={() => inbox.toggleSort()}>
        {tt(sort === "confidence" ? "import:inbox.sortByConfidence" : "import:inbox.sortByTime")}
      </button>
      <span className="kv-inbox-view" role="group" aria-label={tt("import:inbox.viewAriaLabel")}>
        <button type="button" className="kv-inbox-view-grid" aria-pressed={grid} aria-label={tt("import:inbox.gridViewAriaLabel")} onClick={() => inbox.setGrid(true)}>
          ▦
        </button>
        <button type="button" className="kv-inbox-view-list" aria-pressed={!grid} aria-label={tt("import:inbox.listViewAriaLabel")} onClick={() => inbox.setGrid(false)}>
          ☰
        </button>
      </span>
      <button type="button" className="kv-inbox-history-toggle" aria-expanded={history.open} onClick={toggleHistory}>
        {tt("import:inbox.historyButton")}
      </button>
      <button type="button" className="kv-inbox-refresh" aria-label={tt("common:action.retry")} onClick={() => inbox.load()}>
        ↻
      </button>
    </header>
  );

  const historyPanel = history.open && (
    <section className="kv-inbox-history" aria-label={tt("import:inbox.historyTitle")}>
      <h3>{tt("import:inbox.historyTitle")}</h3>
      {history.error !== null ? (
        <p className="kv-inbox-history-error">{tt("import:inbox.historyLoadFailed", { error: history.error })}</p>
      ) : history.rows === null ? (
        <p>{tt("import:inbox.historyLoading")}</p>
      ) : history.rows.length === 0 ? (
        <p>{tt("import:inbox.historyEmpty")}</p>
      ) : (
        <ul>
          {history.rows.map((r, i) => (
            <li key={i} data-event={r.event}>
              <span className="kv-inbox-history-ts">{formatDateTime(tt, r.ts, { seconds: true })}</span>{" "}
              <span>{historyEventText(r.event, tt)}</span> <span>{sourceLabel(r.source_type)}</span> <span>{r.count}</span>
              {r.detail && <span className="kv-inbox-history-detail"> {r.detail}</span>}
            </li>
          ))}
        </ul>
      )}
    </section>
  );

  const batchBox = batch.rows.length > 0 && (
    <section className="kv-batch-confirm" aria-label={tt("import:batchConfirm.pendingCount", { count: batch.rows.length })}>
      <h3>{tt("import:batchConfirm.pendingCount", { count: batch.rows.length })}</h3>
      <ul>
        {batch.rows.map((row) => {
          const c = row.candidate!;
          const error = batchErrors.get(c.item_id);
          const lintBlocked = hasLintError(c);
          return (
            <li key={c.item_id} className="kv-batch-row" data-item={c.item_id} data-lint-error={lintBlocked || undefined}>
              <label>
                <input
                  type="checkbox"
                  aria-label={tt("import:batchConfirm.selectAriaLabel", { title: shortTitle(row) })}
                  checked={batchSel.has(c.item_id)}
                  disabled={busy}
                  onChange={(e) => inbox.selectBatch(c.item_id, e.target.checked)}
                />
                <span className="kv-batch-source">{sourceInfo(row)?.label ?? c.source_type}</span> <span className="kv-batch-stem"><ShownTitle item={row} /></span>
              </label>
              {lintBlocked && <span className="kv-batch-lint">{lintSummary(c.lint, tt)}</span>}
              {error !== undefined && (
                <p className="kv-batch-error" role="alert">
                  {tt("import:batchConfirm.importFailed", { error })}
                  {offersReassign(error) && (
                    <button type="button" className="kv-batch-reassign" disabled={busy} onClick={() => void reassignRetry(c.item_id)}>
                      {REASSIGN_RETRY}
                    </button>
                  )}
                </p>
              )}
            </li>
          );
        })}
      </ul>
      <button type="button" className="kv-batch-import" disabled={busy || ![...batchSel].some((id) => batch.rows.some((r) => r.candidate!.item_id === id))} onClick={() => void importSelected()}>
        {tt("import:batchConfirm.importSelected")}
      </button>
    </section>
  );

  const ocrBox = ocrRows.length > 0 && (
    <section className="kv-ocr-batch" aria-label={OCR_BATCH_TITLE}>
      <h3>{OCR_BATCH_TITLE}</h3>
      {!ocrRows.some((r) => ocrBatchEligibility(r).eligible) && <p className="kv-ocr-batch-empty">{tt("import:ocrBatchConfirm.empty")}</p>}
      <ul>
        {ocrRows.map((row) => {
          const c = row.candidate!;
          const verdict = ocrBatchEligibility(row);
          const error = ocrErrors.get(c.item_id);
          return (
            <li key={c.item_id} className="kv-ocr-row" data-item={c.item_id} data-eligible={verdict.eligible ? "true" : "false"} data-check={verdict.eligible ? undefined : verdict.check}>
              <label>
                <input
                  type="checkbox"
                  aria-label={tt("import:ocrBatchConfirm.selectAriaLabel", { title: shortTitle(row) })}
                  checked={verdict.eligible && ocrSel.has(c.item_id)}
                  disabled={busy || !verdict.eligible}
                  onChange={(e) => inbox.selectOcr(c.item_id, e.target.checked)}
                />
                <span className="kv-ocr-stem"><ShownTitle item={row} /></span>
              </label>
              {!verdict.eligible && (
                <span className="kv-ocr-reason">
                  {renderTextRef(tt, verdict.reason, known)}
                  {verdict.detail && `：${renderTextRef(tt, verdict.detail, known)}`}
                </span>
              )}
              {error !== undefined && <FailureLines className="kv-ocr-error" code={splitFailure(error)[0]} message={error} role="alert" />}
            </li>
          );
        })}
      </ul>
      <button type="button" className="kv-ocr-import" disabled={busy || !ocrRows.some((r) => ocrSel.has(r.candidate!.item_id))} onClick={() => void ocrApprove()}>
        {tt("import:ocrBatchConfirm.importSelected")}
      </button>
    </section>
  );

  const failedPages = failedGroups.reduce((n, g) => n + g.items.length, 0);
  const failedBox = failedGroups.length > 0 && (
    <section className="kv-inbox-failed">
      <h3 className="kv-inbox-failed-title">{tt("import:inbox.ocrPagesFailed", { count: failedPages })}</h3>
      {failedGroups.map((g) => (
        <div key={`${g.code}\n${g.message}`} className="kv-inbox-failed-group" data-code={g.code}>
          <FailureLines className="kv-inbox-failed-error" code={g.code} message={g.message} withReason />
          <ul>
            {g.items.map((row) => (
              <li key={row.id} className="kv-inbox-failed-row" data-item={row.id}>
                <span>
                  {row.page_index != null ? tt("import:inbox.ocrPageFailed", { page: row.page_index + 1 }) : row.id}
                  {(row.error?.attempts ?? 0) > 0 && tt("import:inbox.retryCountSuffix", { count: row.error?.attempts ?? 0 })}
                </span>
                <button type="button" className="kv-inbox-retry" aria-label={tt("import:inbox.retryAriaLabel", { title: row.id })} onClick={() => void retry(row)}>
                  {tt("common:action.retry")}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </section>
  );

  const cardList = (
    <ul className={grid ? "kv-inbox-cards kv-inbox-grid" : "kv-inbox-cards kv-inbox-list"}>
      {cards.map((row) => {
        const c = row.candidate!;
        const { stem, parsed } = stemOf(row);
        const level = confidenceLevel(c.confidence);
        const error = itemError(row);
        const title = shortTitle(row);
        return (
          <li
            key={row.id}
            className="kv-inbox-card"
            data-item={row.id}
            data-status={row.status}
            aria-selected={selectedId === row.id}
            tabIndex={0}
            onClick={() => onSelect(row)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && e.target === e.currentTarget) onSelect(row);
            }}
          >
            <div className="kv-inbox-card-head">
              <span className="kv-inbox-card-type">{c.type || tt("import:inbox.unlabeledType")}</span>
              <span className="kv-inbox-card-source">{sourceInfo(row)?.label ?? c.source_type}</span>
              <span className={`kv-confidence kv-confidence-${level}`} data-level={level}>
                {level === "invalid" ? tt("import:inbox.confidenceInvalid") : confidencePercent(c.confidence)}
              </span>
            </div>
            <div className="kv-inbox-card-stem">{parsed ? stem ? <QuestionText tex={stem} /> : tt("import:inbox.stemlessRowLabel") : tt("import:inbox.stemParseFailed")}</div>
            {error && <FailureLines className="kv-inbox-card-error" code={error.code} message={error.message} />}
            <div className="kv-inbox-card-actions" onClick={(e) => e.stopPropagation()}>
              {row.status === "failed" && (
                <button type="button" className="kv-inbox-retry" aria-label={tt("import:inbox.retryAriaLabel", { title })} onClick={() => void retry(row)}>
                  {tt("common:action.retry")}
                </button>
              )}
              {row.origin === "pending" && (
                <button type="button" className="kv-inbox-discard" aria-label={tt("import:inbox.discardAriaLabel", { title })} onClick={() => void discard(row)}>
                  {tt("import:inbox.discard")}
                </button>
              )}
            </div>
          </li>
        );
      })}
    </ul>
  );

  let content;
  if (items === null) content = null;
  else if (all.length === 0) {
    content = (
      <div className="kv-inbox-empty kv-empty-hint">
        <strong>{tt("import:inbox.emptyTitle")}</strong>
        <p>{tt("import:inbox.emptyHint")}</p>
      </div>
    );
  } else if (shown.length === 0) {
    content = (
      <div className="kv-inbox-nomatch kv-empty-hint">
        <strong>{tt("import:inbox.noMatchTitle")}</strong>
        <p>{tt("import:inbox.noMatchHint", { count: all.length })}</p>
        <button type="button" className="kv-inbox-clear-filters" onClick={clearFilters}>
          {tt("import:inbox.clearFilters")}
        </button>
      </div>
    );
  } else {
    content = (
      <>
        {batchBox}
        {ocrBox}
        {failedBox}
        {cardList}
      </>
    );
  }

  return (
    <div className="kv-inbox">
      {header}
      {historyPanel}
      {content}
    </div>
  );
}

/**
 * A failure as the reader is told it: the catalogue's sentence for its code (the back end's own
 * reason where the catalogue has none), and below it a details line with the code and the back
 * end's text as they were reported.
 */
function FailureLines({ className, code, message, role, withReason }: { className: string; code: string | undefined; message: string; role?: "alert"; withReason?: boolean }) {
  const { i18n } = useTranslation();
  const { sentence, details } = failureLines(i18n, code, message, { withReason });
  return (
    <>
      <p className={className} role={role}>
        {sentence}
      </p>
      {details && <ErrorDetails className={`${className}-details`} text={details} />}
    </>
  );
}

function lintSummary(lint: readonly { rule: string; severity: string; message: string }[], tt: (k: string, p?: Record<string, unknown>) => string): string {
  const { errors, warnings, infos } = lintCounts(lint, true);
  return tt("import:inbox.issueLintSummary", { errors, warnings, infos });
}

function historyEventText(event: string, tt: (k: string) => string): string {
  if (event === "import.staged") return tt("import:inbox.historyEventStaged");
  if (event === "import.completed") return tt("import:inbox.historyEventCompleted");
  if (event === "import.failed") return tt("import:inbox.historyEventFailed");
  return event;
}

function sourceLabel(sourceType: string): string {
  return Object.hasOwn(SOURCE_TYPES, sourceType) ? SOURCE_TYPES[sourceType].label : sourceType;
}
