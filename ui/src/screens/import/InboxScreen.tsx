// The review inbox of the open library: everything staged by an import waits here until it is
// approved into the library or discarded. The header filters, sorts and switches the view; the
// content offers the bulk paths first (deterministic sources confirmed together, OCR results
// approved for later review), then the failed pages, then one card per candidate.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { captureTelemetry, invokeCommand } from "../../app/backend";
import { useToasts } from "../../app/toasts";
import { AiChoiceError, currentAiChoice, type AiChoice } from "../../ai/modelChoice";
import { errorDetail } from "../../i18n/errorText";
import type { ImportHistoryEntry } from "../../ipc/generated/commands";
import { hasText } from "../../i18n/catalogue";
import { parseQuestion } from "../../model/questionSource";
import { QuestionText } from "../../render/QuestionText";
import { notifyInboxChanged, useInboxRevision } from "./inboxEvents";
import {
  batchPreselect,
  confidenceLevel,
  confidencePercent,
  failedPageGroups,
  filterItems,
  hasCandidate,
  hasLintError,
  isRawCandidate,
  itemError,
  ocrBatchEligibility,
  ocrBatchRows,
  offersReassign,
  renderTextRef,
  sortItems,
  sourceInfo,
  SOURCE_BUCKETS,
  SOURCE_TYPES,
  type BucketFilter,
  type InboxItem,
  type InboxSort,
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
export const SLOW_WRITE_MS = 2000;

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

function itemsOf(reply: unknown): InboxItem[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter((r): r is InboxItem => r !== null && typeof r === "object" && typeof (r as InboxItem).id === "string");
}

/** The stem a card shows: the question's stem, else the text's beginning for raw text. */
function stemOf(item: InboxItem): { stem: string; parsed: boolean } {
  const tex = item.candidate?.tex ?? "";
  try {
    const stem = parseQuestion(tex).stem.trim();
    if (stem) return { stem: stem.length > STEM_CHARS ? `${stem.slice(0, STEM_CHARS)}…` : stem, parsed: true };
  } catch {
    return { stem: "", parsed: false };
  }
  const plain = tex.trim();
  return { stem: plain.length > STEM_CHARS ? `${plain.slice(0, STEM_CHARS)}…` : plain, parsed: true };
}

function shortTitle(item: InboxItem): string {
  const { stem } = stemOf(item);
  return stem.length > 30 ? `${stem.slice(0, 30)}…` : stem || item.id;
}

export function InboxScreen(props: InboxScreenProps) {
  const { libPath, selectedId, onSelect, onStartReview } = props;
  const invoke: Invoke = props.invoke ?? invokeCommand;
  const aiChoice = props.aiChoice ?? currentAiChoice;
  const { t, i18n } = useTranslation();
  const toasts = useToasts();
  const revision = useInboxRevision(libPath);
  const [refresh, setRefresh] = useState(0);
  const [items, setItems] = useState<InboxItem[] | null>(null);
  const [status, setStatus] = useState<StatusFilter>("all");
  const [bucket, setBucket] = useState<BucketFilter>("all");
  const [sort, setSort] = useState<InboxSort>("confidence");
  const [grid, setGrid] = useState(true);
  const [slow, setSlow] = useState(false);
  const [busy, setBusy] = useState(false);
  const [batchSel, setBatchSel] = useState<Set<string>>(new Set());
  const [batchErrors, setBatchErrors] = useState<Map<string, string>>(new Map());
  const [ocrSel, setOcrSel] = useState<Set<string>>(new Set());
  const [ocrErrors, setOcrErrors] = useState<Map<string, string>>(new Map());
  const [history, setHistory] = useState<{ open: boolean; rows: ImportHistoryEntry[] | null; error: string | null }>({ open: false, rows: null, error: null });

  // Each reply is checked against the library it was asked for and the latest request number.
  const libRef = useRef(libPath);
  libRef.current = libPath;
  const loadRequest = useRef(0);
  const reportedLoad = useRef(new Set<string>());
  const seenBatch = useRef(new Set<string>());
  const loadedRows = useRef(new Map<string, string>());
  const pendingWrites = useRef(0);
  const slowTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const onSelectRef = useRef(onSelect);
  onSelectRef.current = onSelect;
  const onCountRef = useRef(props.onCount);
  onCountRef.current = props.onCount;
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;

  const tt = useCallback((key: string, params?: Record<string, unknown>) => String(t(key, params ?? {})), [t]);
  const known = useCallback((key: string) => hasText(i18n, key), [i18n]);

  // A new library: nothing of the old one's state stays.
  useEffect(() => {
    setItems(null);
    setStatus("all");
    setBucket("all");
    setBatchSel(new Set());
    setBatchErrors(new Map());
    setOcrSel(new Set());
    setOcrErrors(new Map());
    setHistory({ open: false, rows: null, error: null });
    seenBatch.current = new Set();
    loadedRows.current = new Map();
  }, [libPath]);

  useEffect(() => {
    const n = ++loadRequest.current;
    const lib = libPath;
    invoke("inbox_list", { libPath: lib }).then(
      (reply) => {
        if (n !== loadRequest.current || libRef.current !== lib) return;
        const rows = itemsOf(reply);
        setItems(rows);
        onCountRef.current?.(rows.length);
        // The side pane's item follows the reload: its changed row, or none once it is gone; an
        // unchanged row is left alone so that the pane showing it keeps its state.
        const sel = selectedRef.current;
        const before = loadedRows.current;
        loadedRows.current = new Map(rows.map((r) => [r.id, JSON.stringify(r)]));
        if (sel !== null) {
          const fresh = rows.find((r) => r.id === sel);
          if (!fresh) onSelectRef.current(null);
          else if (before.get(sel) !== loadedRows.current.get(sel)) onSelectRef.current(fresh);
        }
      },
      (error: unknown) => {
        if (n !== loadRequest.current || libRef.current !== lib) return;
        const message = errorDetail(error);
        const key = `${lib}\n${message}`;
        if (reportedLoad.current.has(key)) return;
        reportedLoad.current.add(key);
        toasts.push({ level: "error", text: tt("import:inbox.loadFailed", { error: message }) });
      },
    );
  }, [libPath, revision, refresh, invoke, toasts, tt]);

  useEffect(() => {
    const timers = slowTimers.current;
    return () => {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  /** Runs one write; the header's notice shows while any write has waited more than 2 s. */
  const write = useCallback(<T,>(run: () => Promise<T>): Promise<T> => {
    pendingWrites.current += 1;
    const timer = setTimeout(() => {
      slowTimers.current.delete(timer);
      if (pendingWrites.current > 0) setSlow(true);
    }, SLOW_WRITE_MS);
    slowTimers.current.add(timer);
    return run().finally(() => {
      clearTimeout(timer);
      slowTimers.current.delete(timer);
      pendingWrites.current -= 1;
      if (pendingWrites.current === 0) setSlow(false);
    });
  }, []);

  const changed = useCallback((lib: string) => notifyInboxChanged(lib), []);

  const all = useMemo(() => items ?? [], [items]);
  const shown = useMemo(() => sortItems(filterItems(all, status, bucket), sort), [all, status, bucket, sort]);
  const filtered = status !== "all" || bucket !== "all";
  const withCandidate = useMemo(() => sortItems(all, sort).filter(hasCandidate), [all, sort]);
  const raws = useMemo(() => all.filter(isRawCandidate), [all]);
  const batch = useMemo(() => batchPreselect(shown), [shown]);
  const ocrRows = useMemo(() => ocrBatchRows(shown), [shown]);
  const failedGroups = useMemo(() => failedPageGroups(shown), [shown]);
  const cards = useMemo(() => shown.filter(hasCandidate), [shown]);

  // Rows new to the batch box come selected as the rules say; the user's choices for rows
  // already seen stay.
  useEffect(() => {
    const fresh = batch.rows.map((r) => r.candidate!.item_id).filter((id) => !seenBatch.current.has(id));
    if (fresh.length === 0) return;
    const preselected = new Set(batch.selected);
    for (const id of fresh) seenBatch.current.add(id);
    setBatchSel((s) => {
      const next = new Set(s);
      for (const id of fresh) if (preselected.has(id)) next.add(id);
      return next;
    });
  }, [batch]);

  const approveOne = (lib: string, itemId: string, reassignId: boolean) =>
    invoke("import_approve", { libPath: lib, itemId, reassignId, markReview: false });

  const importSelected = async () => {
    const lib = libPath;
    const ids = batch.rows.map((r) => r.candidate!.item_id).filter((id) => batchSel.has(id));
    if (ids.length === 0) return;
    setBusy(true);
    let imported = 0;
    const errors = new Map(batchErrors);
    try {
      for (const id of ids) {
        if (libRef.current !== lib) return;
        try {
          await write(() => approveOne(lib, id, false));
          imported += 1;
          errors.delete(id);
        } catch (error) {
          errors.set(id, errorDetail(error));
        }
      }
      if (libRef.current !== lib) return;
      setBatchErrors(errors);
      // A failed row is left unselected: trying it again unchanged would fail the same way.
      setBatchSel((s) => new Set([...s].filter((id) => !errors.has(id))));
      toasts.push({ level: imported > 0 ? "success" : "error", text: tt("import:batchConfirm.importedCount", { count: imported }) });
    } finally {
      setBusy(false);
      if (imported > 0) changed(lib);
    }
  };

  const reassignRetry = async (itemId: string) => {
    const lib = libPath;
    setBusy(true);
    try {
      await write(() => approveOne(lib, itemId, true));
      if (libRef.current !== lib) return;
      setBatchErrors((m) => {
        const next = new Map(m);
        next.delete(itemId);
        return next;
      });
      toasts.push({ level: "success", text: tt("import:batchConfirm.importedCount", { count: 1 }) });
      changed(lib);
    } catch (error) {
      if (libRef.current !== lib) return;
      const message = errorDetail(error);
      setBatchErrors((m) => new Map(m).set(itemId, message));
      toasts.push({ level: "error", text: tt("import:batchConfirm.importFailed", { error: message }) });
    } finally {
      setBusy(false);
    }
  };

  const ocrApprove = async () => {
    const lib = libPath;
    const ids = ocrRows.map((r) => r.candidate!.item_id).filter((id) => ocrSel.has(id));
    if (ids.length === 0) return;
    setBusy(true);
    try {
      const reply = await write(() => invoke("inbox_batch_approve_for_review", { libPath: lib, itemIds: ids }));
      if (libRef.current !== lib) return;
      const failed = Array.isArray(reply?.failed) ? reply.failed : [];
      const errors = new Map(ocrErrors);
      for (const id of ids) errors.delete(id);
      for (const f of failed) errors.set(f.item_id, String(f.error));
      setOcrErrors(errors);
      setOcrSel(new Set());
      const ok = Array.isArray(reply?.succeeded) ? reply.succeeded.length : ids.length - failed.length;
      toasts.push({ level: failed.length === 0 ? "success" : "warning", text: tt("import:batchConfirm.importedCount", { count: ok }) });
      changed(lib);
    } catch (error) {
      if (libRef.current !== lib) return;
      toasts.push({ level: "error", text: tt("import:batchConfirm.importFailed", { error: errorDetail(error) }) });
    } finally {
      setBusy(false);
    }
  };

  const retry = async (item: InboxItem) => {
    const lib = libPath;
    try {
      await write(() => invoke("inbox_retry", { libPath: lib, itemId: item.id }));
      captureTelemetry("error.recovered", { code: "inbox.retry" });
      changed(lib);
    } catch (error) {
      if (libRef.current !== lib) return;
      toasts.push({ level: "error", text: tt("import:inbox.retryFailed", { error: errorDetail(error) }) });
    }
  };

  const discard = async (item: InboxItem) => {
    const lib = libPath;
    const c = item.candidate;
    if (!c) return;
    try {
      await write(() => invoke("import_discard", { libPath: lib, itemId: c.item_id }));
      if (libRef.current !== lib) return;
      if (selectedRef.current === item.id) onSelect(null);
      toasts.push({ level: "success", text: tt("import:inbox.discardedSuccess") });
      changed(lib);
    } catch (error) {
      if (libRef.current !== lib) return;
      toasts.push({ level: "error", text: tt("import:inbox.discardFailed", { error: errorDetail(error) }) });
    }
  };

  const restructure = async () => {
    const lib = libPath;
    const ids = raws.map((r) => r.candidate!.item_id);
    if (ids.length === 0) return;
    let choice: AiChoice | null;
    try {
      choice = await aiChoice(lib);
    } catch (error) {
      toasts.push({ level: "error", text: error instanceof AiChoiceError ? error.message : errorDetail(error) });
      return;
    }
    if (libRef.current !== lib) return;
    if (!choice) {
      toasts.push({ level: "warning", text: tt("import:inbox.aiDisabledHint") });
      return;
    }
    setBusy(true);
    let ok = 0;
    let failed = 0;
    let firstReason: string | null = null;
    try {
      for (const id of ids) {
        if (libRef.current !== lib) return;
        try {
          await write(() =>
            invoke("import_resplit", {
              libPath: lib,
              itemId: id,
              aiProvider: choice.provider,
              aiModel: choice.model,
              aiApiKey: null,
              templateDir: null,
              cacheDir: null,
            }),
          );
          ok += 1;
        } catch (error) {
          failed += 1;
          firstReason ??= errorDetail(error);
        }
      }
      if (libRef.current !== lib) return;
      if (failed === 0) toasts.push({ level: "success", text: tt("import:inbox.batchRestructureDone", { count: ok }) });
      else toasts.push({ level: ok > 0 ? "warning" : "error", text: `${tt("import:inbox.batchRestructurePartial", { ok, failed })}：${firstReason}` });
    } finally {
      setBusy(false);
      if (ok > 0) changed(lib);
    }
  };

  const toggleHistory = () => {
    if (history.open) {
      setHistory((h) => ({ ...h, open: false }));
      return;
    }
    const lib = libPath;
    setHistory({ open: true, rows: null, error: null });
    invoke("import_history", { libPath: lib, limit: null }).then(
      (reply) => libRef.current === lib && setHistory({ open: true, rows: Array.isArray(reply) ? (reply as ImportHistoryEntry[]) : [], error: null }),
      (error: unknown) => libRef.current === lib && setHistory({ open: true, rows: null, error: errorDetail(error) }),
    );
  };

  const clearFilters = () => {
    setStatus("all");
    setBucket("all");
  };

  const label = (x: { label: string; key?: string }) => (x.key ? tt(x.key) : x.label);

  const header = (
    <header className="kv-inbox-header">
      <h2 className="kv-inbox-title">{tt("import:inbox.title")}</h2>
      <span className="kv-inbox-count">{filtered ? `${shown.length}/${all.length}` : String(all.length)}</span>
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
      <select className="kv-inbox-status-filter" aria-label={tt("import:inbox.statusFilterAriaLabel")} value={status} onChange={(e) => setStatus(e.target.value as StatusFilter)}>
        {STATUS_FILTERS.map((s) => (
          <option key={s.value} value={s.value}>
            {label(s)}
          </option>
        ))}
      </select>
      <select className="kv-inbox-source-filter" aria-label={tt("import:inbox.sourceFilterAriaLabel")} value={bucket} onChange={(e) => setBucket(e.target.value as BucketFilter)}>
        <option value="all">{tt("import:inbox.sourceAll")}</option>
        {SOURCE_BUCKETS.map((b) => (
          <option key={b} value={b}>
            {label(BUCKET_LABELS[b])}
          </option>
        ))}
      </select>
      <button type="button" className="kv-inbox-sort" data-sort={sort} onClick={() => setSort((s) => (s === "confidence" ? "time" : "confidence"))}>
        {tt(sort === "confidence" ? "import:inbox.sortByConfidence" : "import:inbox.sortByTime")}
      </button>
      <span className="kv-inbox-view" role="group" aria-label={tt("import:inbox.viewAriaLabel")}>
        <button type="button" className="kv-inbox-view-grid" aria-pressed={grid} aria-label={tt("import:inbox.gridViewAriaLabel")} onClick={() => setGrid(true)}>
          ▦
        </button>
        <button type="button" className="kv-inbox-view-list" aria-pressed={!grid} aria-label={tt("import:inbox.listViewAriaLabel")} onClick={() => setGrid(false)}>
          ☰
        </button>
      </span>
      <button type="button" className="kv-inbox-history-toggle" aria-expanded={history.open} onClick={toggleHistory}>
        {tt("import:inbox.historyButton")}
      </button>
      <button type="button" className="kv-inbox-refresh" aria-label={tt("common:action.retry")} onClick={() => setRefresh((r) => r + 1)}>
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
              <span className="kv-inbox-history-ts">{r.ts}</span>{" "}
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
                  onChange={(e) => {
                    const on = e.target.checked;
                    setBatchSel((s) => {
                      const next = new Set(s);
                      if (on) next.add(c.item_id);
                      else next.delete(c.item_id);
                      return next;
                    });
                  }}
                />
                <span className="kv-batch-source">{sourceInfo(row)?.label ?? c.source_type}</span> <span className="kv-batch-stem">{shortTitle(row)}</span>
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
                  onChange={(e) => {
                    const on = e.target.checked;
                    setOcrSel((s) => {
                      const next = new Set(s);
                      if (on) next.add(c.item_id);
                      else next.delete(c.item_id);
                      return next;
                    });
                  }}
                />
                <span className="kv-ocr-stem">{shortTitle(row)}</span>
              </label>
              {!verdict.eligible && (
                <span className="kv-ocr-reason">
                  {renderTextRef(tt, verdict.reason, known)}
                  {verdict.detail && `：${renderTextRef(tt, verdict.detail, known)}`}
                </span>
              )}
              {error !== undefined && (
                <p className="kv-ocr-error" role="alert">
                  {error}
                </p>
              )}
            </li>
          );
        })}
      </ul>
      <button type="button" className="kv-ocr-import" disabled={busy || !ocrRows.some((r) => ocrSel.has(r.candidate!.item_id))} onClick={() => void ocrApprove()}>
        {tt("import:ocrBatchConfirm.importSelected")}
      </button>
    </section>
  );

  const failedBox = failedGroups.length > 0 && (
    <section className="kv-inbox-failed">
      {failedGroups.map((g) => (
        <div key={`${g.code}\n${g.message}`} className="kv-inbox-failed-group" data-code={g.code}>
          <p className="kv-inbox-failed-error">{g.message || g.code}</p>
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
            {error && <p className="kv-inbox-card-error">{error.message || error.code}</p>}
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

function lintSummary(lint: readonly { severity: string }[], tt: (k: string, p?: Record<string, unknown>) => string): string {
  const errors = lint.filter((f) => f.severity === "error").length;
  return tt("import:inbox.issueLintSummary", { errors, warnings: lint.length - errors });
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
