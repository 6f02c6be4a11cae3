// The inbox screen's state and its back-end calls, apart from its drawing: the loaded rows of
// the open library, the filters, sort and view, the two batch selections with their errors, the
// import history panel and the slow-write notice. Every reply is checked against the library it
// was asked for and the latest load, so a reply for a library left behind changes nothing.
//
//   const inbox = new InboxController(deps);
//   inbox.bind({ ...deps, libPath, selectedId, onSelect });  // at each render, like a ref
//   inbox.load();                                           // after a change of library or revision
//   inbox.setStatus("failed");
import { Controller, Latest } from "../../shared/controller";
import type { ToastMessage } from "../../shared/toasts";
import { AiChoiceError, type AiChoice } from "../../ai/modelChoice";
import { errorDetail } from "../../i18n/errorText";
import type { ImportHistoryEntry } from "../../ipc/generated/commands";
import type { Invoke } from "../../ipc/commands";
import {
  batchPreselect,
  failedPageGroups,
  filterItems,
  hasCandidate,
  isRawCandidate,
  ocrBatchRows,
  questionCount,
  sortItems,
  type BucketFilter,
  type FailureGroup,
  type InboxItem,
  type InboxSort,
  type StatusFilter,
} from "./inboxModel";
import type { FailureWords } from "./ocrFailure";

/** How long a write may wait before the header says the queue is slow. */
export const SLOW_WRITE_MS = 2000;

export interface InboxHistory {
  open: boolean;
  rows: ImportHistoryEntry[] | null;
  error: string | null;
}

export interface InboxState {
  /** The rows of the last load; null before the first reply for this library. */
  items: InboxItem[] | null;
  status: StatusFilter;
  bucket: BucketFilter;
  sort: InboxSort;
  grid: boolean;
  /** A write has waited longer than SLOW_WRITE_MS and is still running. */
  slow: boolean;
  busy: boolean;
  batchSel: ReadonlySet<string>;
  batchErrors: ReadonlyMap<string, string>;
  ocrSel: ReadonlySet<string>;
  ocrErrors: ReadonlyMap<string, string>;
  history: InboxHistory;
  // What the screen shows, derived from the rows, the filters and the sort.
  all: InboxItem[];
  shown: InboxItem[];
  filtered: boolean;
  withCandidate: InboxItem[];
  raws: InboxItem[];
  batch: { rows: InboxItem[]; selected: string[] };
  ocrRows: InboxItem[];
  failedGroups: FailureGroup[];
  cards: InboxItem[];
}

export interface InboxDeps {
  libPath: string;
  /** The inbox id of the item shown in the side pane. */
  selectedId: string | null;
  onSelect(item: InboxItem | null): void;
  onCount?(count: number): void;
  invoke: Invoke;
  aiChoice: (libPath: string) => Promise<AiChoice | null>;
  toast: (toast: ToastMessage) => void;
  text: (key: string, params?: Record<string, unknown>) => string;
  capture: (event: string, props: Record<string, unknown>) => void;
  /** Announces that the inbox of a library changed (every screen showing it reloads). */
  changed: (libPath: string) => void;
  /** A failure as a teacher is told it: the sentence, and the codes and back end's text apart. */
  failure: (error: unknown) => FailureWords;
}

const NO_HISTORY: InboxHistory = { open: false, rows: null, error: null };

function itemsOf(reply: unknown): InboxItem[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter((r): r is InboxItem => r !== null && typeof r === "object" && typeof (r as InboxItem).id === "string");
}

type Base = Omit<InboxState, "all" | "shown" | "filtered" | "withCandidate" | "raws" | "batch" | "ocrRows" | "failedGroups" | "cards">;

function derive(s: Base): InboxState {
  const all = s.items ?? [];
  const shown = sortItems(filterItems(all, s.status, s.bucket), s.sort);
  return {
    ...s,
    all,
    shown,
    filtered: s.status !== "all" || s.bucket !== "all",
    withCandidate: sortItems(all, s.sort).filter(hasCandidate),
    raws: all.filter(isRawCandidate),
    batch: batchPreselect(shown),
    ocrRows: ocrBatchRows(shown),
    failedGroups: failedPageGroups(shown),
    cards: shown.filter(hasCandidate),
  };
}

/** Whether the lists shown are derived again: the items, the filters or the order changed. */
const rederives = (a: Base, b: Base) => a.items !== b.items || a.status !== b.status || a.bucket !== b.bucket || a.sort !== b.sort;

const toggled = (set: ReadonlySet<string>, id: string, on: boolean) => {
  const next = new Set(set);
  if (on) next.add(id);
  else next.delete(id);
  return next;
};

export class InboxController extends Controller<InboxState, InboxDeps> {
  private readonly loads = new Latest();
  private readonly reportedLoad = new Set<string>();
  private seenBatch = new Set<string>();
  private loadedRows = new Map<string, string>();
  private pendingWrites = 0;
  private readonly slowTimers = new Set<ReturnType<typeof setTimeout>>();

  constructor(deps: InboxDeps) {
    super(derive({
      items: null,
      status: "all",
      bucket: "all",
      sort: "confidence",
      grid: true,
      slow: false,
      busy: false,
      batchSel: new Set(),
      batchErrors: new Map(),
      ocrSel: new Set(),
      ocrErrors: new Map(),
      history: NO_HISTORY,
    }), deps);
  }

  protected override set(patch: Partial<Base>) {
    const before = this.state();
    const next = { ...before, ...patch };
    this.replace(rederives(before, next) ? derive(next) : next);
  }

  protected override changed(before: InboxState) {
    if (rederives(before, this.state())) this.preselectNewRows();
  }

  // Rows new to the batch box come selected as the rules say; the user's choices for rows
  // already seen stay.
  private preselectNewRows() {
    const { batch } = this.state();
    const fresh = batch.rows.map((r) => r.candidate!.item_id).filter((id) => !this.seenBatch.has(id));
    if (fresh.length === 0) return;
    const preselected = new Set(batch.selected);
    for (const id of fresh) this.seenBatch.add(id);
    const next = new Set(this.state().batchSel);
    for (const id of fresh) if (preselected.has(id)) next.add(id);
    this.amend({ batchSel: next });
  }

  // The toast of a failed act: the sentence in its text, the codes and the back end's own text
  // on its details line.
  private failed(key: string, error: unknown): void {
    const { sentence, details } = this.d.failure(error);
    this.d.toast({ level: "error", text: this.d.text(key, { error: sentence }), ...(details ? { details } : {}) });
  }

  private stale(lib: string): boolean {
    return this.d.libPath !== lib;
  }

  /** A new library: nothing of the old one's state stays. */
  reset(): void {
    this.seenBatch = new Set();
    this.loadedRows = new Map();
    this.set({ items: null, status: "all", bucket: "all", batchSel: new Set(), batchErrors: new Map(), ocrSel: new Set(), ocrErrors: new Map(), history: NO_HISTORY });
  }

  /** Lists the inbox of the bound library; only the newest load's reply for that library counts. */
  load(): void {
    const lib = this.d.libPath;
    void this.runLoad(this.loads, () => this.d.invoke("inbox_list", { libPath: lib }), {
      done: (reply) => {
        if (this.stale(lib)) return;
        const rows = itemsOf(reply);
        this.set({ items: rows });
        this.d.onCount?.(questionCount(rows));
        // The side pane's item follows the reload: its changed row, or none once it is gone; an
        // unchanged row is left alone so that the pane showing it keeps its state.
        const sel = this.d.selectedId;
        const before = this.loadedRows;
        this.loadedRows = new Map(rows.map((r) => [r.id, JSON.stringify(r)]));
        if (sel !== null) {
          const fresh = rows.find((r) => r.id === sel);
          if (!fresh) this.d.onSelect(null);
          else if (before.get(sel) !== this.loadedRows.get(sel)) this.d.onSelect(fresh);
        }
      },
      failed: (error) => {
        if (this.stale(lib)) return;
        const message = errorDetail(error);
        const key = `${lib}\n${message}`;
        if (this.reportedLoad.has(key)) return;
        this.reportedLoad.add(key);
        this.d.toast({ level: "error", text: this.d.text("import:inbox.loadFailed", { error: message }) });
      },
    });
  }

  /** Stops the slow-write timers (the screen is gone). */
  dispose(): void {
    for (const timer of this.slowTimers) clearTimeout(timer);
    this.slowTimers.clear();
  }

  /** Runs one write; the header's notice shows while any write has waited more than 2 s. */
  private write<T>(run: () => Promise<T>): Promise<T> {
    this.pendingWrites += 1;
    const timer = setTimeout(() => {
      this.slowTimers.delete(timer);
      if (this.pendingWrites > 0) this.set({ slow: true });
    }, SLOW_WRITE_MS);
    this.slowTimers.add(timer);
    return run().finally(() => {
      clearTimeout(timer);
      this.slowTimers.delete(timer);
      this.pendingWrites -= 1;
      if (this.pendingWrites === 0) this.set({ slow: false });
    });
  }

  setStatus(status: StatusFilter): void {
    this.set({ status });
  }

  setBucket(bucket: BucketFilter): void {
    this.set({ bucket });
  }

  clearFilters(): void {
    this.set({ status: "all", bucket: "all" });
  }

  toggleSort(): void {
    this.set({ sort: this.state().sort === "confidence" ? "time" : "confidence" });
  }

  setGrid(grid: boolean): void {
    this.set({ grid });
  }

  selectBatch(itemId: string, on: boolean): void {
    this.set({ batchSel: toggled(this.state().batchSel, itemId, on) });
  }

  selectOcr(itemId: string, on: boolean): void {
    this.set({ ocrSel: toggled(this.state().ocrSel, itemId, on) });
  }

  private approveOne(lib: string, itemId: string, reassignId: boolean) {
    return this.d.invoke("import_approve", { libPath: lib, itemId, reassignId, markReview: false });
  }

  /** Approves the selected rows of the batch box one after another, without a new id. */
  async importSelected(): Promise<void> {
    const { text: tt } = this.d;
    const lib = this.d.libPath;
    const ids = this.state().batch.rows.map((r) => r.candidate!.item_id).filter((id) => this.state().batchSel.has(id));
    if (ids.length === 0) return;
    this.set({ busy: true });
    let imported = 0;
    const errors = new Map(this.state().batchErrors);
    try {
      for (const id of ids) {
        if (this.stale(lib)) return;
        try {
          await this.write(() => this.approveOne(lib, id, false));
          imported += 1;
          errors.delete(id);
        } catch (error) {
          errors.set(id, errorDetail(error));
        }
      }
      if (this.stale(lib)) return;
      // A failed row is left unselected: trying it again unchanged would fail the same way.
      this.set({ batchErrors: errors, batchSel: new Set([...this.state().batchSel].filter((id) => !errors.has(id))) });
      this.d.toast({ level: imported > 0 ? "success" : "error", text: tt("import:batchConfirm.importedCount", { count: imported }) });
    } finally {
      this.set({ busy: false });
      if (imported > 0) this.d.changed(lib);
    }
  }

  /** Approves one batch row again under a new id (its id clashed). */
  async reassignRetry(itemId: string): Promise<void> {
    const lib = this.d.libPath;
    this.set({ busy: true });
    try {
      await this.write(() => this.approveOne(lib, itemId, true));
      if (this.stale(lib)) return;
      const next = new Map(this.state().batchErrors);
      next.delete(itemId);
      this.set({ batchErrors: next });
      this.d.toast({ level: "success", text: this.d.text("import:batchConfirm.importedCount", { count: 1 }) });
      this.d.changed(lib);
    } catch (error) {
      if (this.stale(lib)) return;
      const message = errorDetail(error);
      this.set({ batchErrors: new Map(this.state().batchErrors).set(itemId, message) });
      this.d.toast({ level: "error", text: this.d.text("import:batchConfirm.importFailed", { error: message }) });
    } finally {
      this.set({ busy: false });
    }
  }

  /** Approves the selected OCR rows for later review in one call; failed ids keep their error. */
  async ocrApprove(): Promise<void> {
    const { text: tt } = this.d;
    const lib = this.d.libPath;
    const ids = this.state().ocrRows.map((r) => r.candidate!.item_id).filter((id) => this.state().ocrSel.has(id));
    if (ids.length === 0) return;
    this.set({ busy: true });
    try {
      const reply = await this.write(() => this.d.invoke("inbox_batch_approve_for_review", { libPath: lib, itemIds: ids }));
      if (this.stale(lib)) return;
      const failed = Array.isArray(reply?.failed) ? reply.failed : [];
      const errors = new Map(this.state().ocrErrors);
      for (const id of ids) errors.delete(id);
      for (const f of failed) errors.set(f.item_id, String(f.error));
      this.set({ ocrErrors: errors, ocrSel: new Set() });
      const ok = Array.isArray(reply?.succeeded) ? reply.succeeded.length : ids.length - failed.length;
      this.d.toast({ level: failed.length === 0 ? "success" : "warning", text: tt("import:batchConfirm.importedCount", { count: ok }) });
      this.d.changed(lib);
    } catch (error) {
      if (this.stale(lib)) return;
      this.d.toast({ level: "error", text: tt("import:batchConfirm.importFailed", { error: errorDetail(error) }) });
    } finally {
      this.set({ busy: false });
    }
  }

  async retry(item: InboxItem): Promise<void> {
    const lib = this.d.libPath;
    try {
      await this.write(() => this.d.invoke("inbox_retry", { libPath: lib, itemId: item.id }));
      this.d.capture("error.recovered", { code: "inbox.retry" });
      this.d.changed(lib);
    } catch (error) {
      if (this.stale(lib)) return;
      this.failed("import:inbox.retryFailed", error);
    }
  }

  async discard(item: InboxItem): Promise<void> {
    const lib = this.d.libPath;
    const c = item.candidate;
    if (!c) return;
    try {
      await this.write(() => this.d.invoke("import_discard", { libPath: lib, itemId: c.item_id }));
      if (this.stale(lib)) return;
      if (this.d.selectedId === item.id) this.d.onSelect(null);
      this.d.toast({ level: "success", text: this.d.text("import:inbox.discardedSuccess") });
      this.d.changed(lib);
    } catch (error) {
      if (this.stale(lib)) return;
      this.failed("import:inbox.discardFailed", error);
    }
  }

  /** Re-splits every raw candidate with the library's AI choice, one after another. */
  async restructure(): Promise<void> {
    const lib = this.d.libPath;
    const ids = this.state().raws.map((r) => r.candidate!.item_id);
    if (ids.length === 0) return;
    let choice: AiChoice | null;
    try {
      choice = await this.d.aiChoice(lib);
    } catch (error) {
      this.d.toast({ level: "error", text: error instanceof AiChoiceError ? error.message : errorDetail(error) });
      return;
    }
    if (this.stale(lib)) return;
    if (!choice) {
      this.d.toast({ level: "warning", text: this.d.text("import:inbox.aiDisabledHint") });
      return;
    }
    this.set({ busy: true });
    let ok = 0;
    let failed = 0;
    let firstReason: string | null = null;
    try {
      for (const id of ids) {
        if (this.stale(lib)) return;
        try {
          await this.write(() =>
            this.d.invoke("import_resplit", {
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
      if (this.stale(lib)) return;
      const tt = this.d.text;
      if (failed === 0) this.d.toast({ level: "success", text: tt("import:inbox.batchRestructureDone", { count: ok }) });
      else this.d.toast({ level: ok > 0 ? "warning" : "error", text: `${tt("import:inbox.batchRestructurePartial", { ok, failed })}：${firstReason}` });
    } finally {
      this.set({ busy: false });
      if (ok > 0) this.d.changed(lib);
    }
  }

  /** Opens the import history (asking the back end for it) or closes it. */
  toggleHistory(): void {
    if (this.state().history.open) {
      this.set({ history: { ...this.state().history, open: false } });
      return;
    }
    const lib = this.d.libPath;
    this.set({ history: { open: true, rows: null, error: null } });
    this.d.invoke("import_history", { libPath: lib, limit: null }).then(
      (reply) => !this.stale(lib) && this.set({ history: { open: true, rows: Array.isArray(reply) ? (reply as ImportHistoryEntry[]) : [], error: null } }),
      (error: unknown) => !this.stale(lib) && this.set({ history: { open: true, rows: null, error: errorDetail(error) } }),
    );
  }
}
