// The current library and its opening: the history in kv-libpath-history (the first entry is
// the current library), the scan and media preparation of an opening, and the browse state an
// opening resets. Only the newest opening counts: an opening stops as soon as a newer one
// has started, so a slow scan never overwrites the library the user chose after it.
//
//   const lib = new LibraryController(deps);
//   lib.start();            // inside the shell: take over the old key, open the current library
//   await lib.open("/home/t/题库");
import { errorCode, errorDetail, sameCode } from "../i18n/errorText";
import type { ScanReport } from "../shared/backend";
import { Latest, Observable } from "../shared/controller";
import type { Invoke } from "../ipc/commands";
import {
  migrateOldLibraryKey,
  moveLibraryState,
  pushHistory,
  readHistory,
  replaceInHistory,
  writeHistory,
  type Store,
} from "../shared/storage";

export const ALL_TYPES = "全部";
export const SEARCH_DEBOUNCE_MS = 160;

export interface BrowseState {
  selection: { kind: "all" } | { kind: string; value?: string; folderId?: string };
  selectedQuestion: string | null;
  /** What the user typed; `query` follows it 160 ms after the last keystroke. */
  searchText: string;
  query: string;
  typeFilter: string;
  /** Bumped whenever the question cache must be emptied. */
  cacheEpoch: number;
}

export interface LibraryState {
  history: string[];
  /** The loaded library, once an opening succeeded. */
  path: string | null;
  loaded: boolean;
  busy: boolean;
  /** The detail text of the last failed opening, for the start screen. */
  error: string | null;
  mediaReport: unknown;
  questionCount: number;
  skipped: { missingId: number; duplicateId: number };
  invalidUtf8Files: string[];
  /** `list_libraries` for the history, `read_library` for the current one (null until answered). */
  libraries: unknown;
  info: unknown;
  browse: BrowseState;
}

export interface LibraryDeps {
  store: Store | undefined;
  shell: boolean;
  invoke: Invoke;
  scan: (path: string) => Promise<ScanReport>;
  capture: (event: string, props: Record<string, unknown>) => void;
  /** Shows the toast of a failed opening while another library is loaded. */
  scanFailedToast: (detail: string) => void;
  warn: (message: string, fields: Record<string, unknown>) => void;
}

const NOT_LIBRARY_ROOT = "E-CMD-NOT-LIBRARY-ROOT";

function freshBrowse(epoch: number): BrowseState {
  return { selection: { kind: "all" }, selectedQuestion: null, searchText: "", query: "", typeFilter: ALL_TYPES, cacheEpoch: epoch };
}

function count(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0;
}

export class LibraryController extends Observable<LibraryState> {
  private readonly openings = new Latest();
  private readonly listings = new Latest();
  private searchTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly deps: LibraryDeps) {
    super({
      history: readHistory(deps.store),
      path: null,
      loaded: false,
      busy: false,
      error: null,
      mediaReport: null,
      questionCount: 0,
      skipped: { missingId: 0, duplicateId: 0 },
      invalidUtf8Files: [],
      libraries: null,
      info: null,
      browse: freshBrowse(0),
    });
  }

  private setHistory(history: string[]) {
    writeHistory(this.deps.store, history);
    this.set({ history });
    this.refreshLists();
  }

  /** Asks the back end about the history and the current library; answers to older asks are dropped. */
  private refreshLists() {
    if (!this.deps.shell) return;
    const asked = this.listings.begin();
    const { history } = this.state();
    this.deps.invoke("list_libraries", { paths: history }).then(
      (libraries) => asked() && this.set({ libraries }),
      (error: unknown) => this.deps.warn("list_libraries failed", { error: errorDetail(error) }),
    );
    const current = history[0];
    if (current === undefined) {
      this.set({ info: null });
      return;
    }
    this.deps.invoke("read_library", { path: current }).then(
      (info) => asked() && this.set({ info }),
      (error: unknown) => this.deps.warn("read_library failed", { error: errorDetail(error) }),
    );
  }

  /** The start inside the shell: the old single-path key is taken over when the history is empty, then the current library opens. */
  start(): Promise<void> {
    if (!this.deps.shell) return Promise.resolve();
    const history = migrateOldLibraryKey(this.deps.store);
    this.set({ history });
    this.refreshLists();
    return history[0] !== undefined ? this.open(history[0]) : Promise.resolve();
  }

  /** Opens the library at `path`: scan, media, counts, history, a fresh browse state. */
  async open(path: string): Promise<void> {
    const current = this.openings.begin();
    const stale = () => !current();
    const wasLoaded = this.state().loaded;
    this.set({ busy: true, error: null, mediaReport: null });
    try {
      const report = await this.deps.scan(path);
      if (stale()) return;
      this.deps.capture("library.opened", { questionCount: count(report.count) });
      await this.deps.invoke("ensure_media_db", { library: path }).catch(() => undefined);
      if (stale()) return;
      const mediaReport = await this.deps.invoke("scan_media_integrity", { library: path }).catch(() => null);
      if (stale()) return;
      clearTimeout(this.searchTimer);
      this.set({
        busy: false,
        path,
        loaded: true,
        mediaReport,
        questionCount: count(report.count),
        skipped: { missingId: count(report.skipped), duplicateId: count(report.duplicateId) },
        invalidUtf8Files: Array.isArray(report.invalidUtf8Files) ? report.invalidUtf8Files.filter((f) => typeof f === "string") : [],
        browse: freshBrowse(this.state().browse.cacheEpoch + 1),
      });
      this.setHistory(pushHistory(this.state().history, path));
    } catch (error) {
      if (stale()) return;
      const detail = errorDetail(error);
      this.set({ busy: false, error: detail });
      if (wasLoaded) this.deps.scanFailedToast(detail);
      if (sameCode(errorCode(error), NOT_LIBRARY_ROOT)) {
        this.setHistory(this.state().history.filter((p) => p !== path));
      }
    }
  }

  /** The library moved (a finished migration): the history and the per-library state follow it. */
  moved(oldPath: string, newPath: string): void {
    if (!oldPath || !newPath || oldPath === newPath) return;
    moveLibraryState(this.deps.store, oldPath, newPath, this.deps.warn);
    if (this.state().path === oldPath) this.set({ path: newPath });
    if (this.state().history.includes(oldPath)) this.setHistory(replaceInHistory(this.state().history, oldPath, newPath));
  }

  /** The current library's index was rebuilt: its counts and the scan banners follow the
   *  rebuild's report, and the views read the library again. */
  rebuilt(report: ScanReport): void {
    if (!this.state().loaded) return;
    this.set({
      questionCount: count(report.count),
      skipped: { missingId: count(report.skipped), duplicateId: count(report.duplicateId) },
      invalidUtf8Files: Array.isArray(report.invalidUtf8Files) ? report.invalidUtf8Files.filter((f) => typeof f === "string") : [],
      browse: { ...this.state().browse, cacheEpoch: this.state().browse.cacheEpoch + 1 },
    });
  }

  /** Removes a path from the history (a library that is gone). */
  forget(path: string): void {
    if (this.state().history.includes(path)) this.setHistory(this.state().history.filter((p) => p !== path));
  }

  setSearchText(text: string): void {
    this.set({ browse: { ...this.state().browse, searchText: text } });
    clearTimeout(this.searchTimer);
    this.searchTimer = setTimeout(() => {
      this.set({ browse: { ...this.state().browse, query: this.state().browse.searchText } });
    }, SEARCH_DEBOUNCE_MS);
  }

  setBrowse(patch: Partial<Omit<BrowseState, "searchText" | "query" | "cacheEpoch">>): void {
    this.set({ browse: { ...this.state().browse, ...patch } });
  }

  /** Reads the history's descriptors again (after the current library's name changed). */
  refresh(): void {
    this.refreshLists();
  }

  /** Leaves the current library for the start screen (the history stays). */
  close(): void {
    this.openings.drop();
    clearTimeout(this.searchTimer);
    this.set({ path: null, loaded: false, busy: false, error: null, mediaReport: null, browse: freshBrowse(this.state().browse.cacheEpoch + 1) });
  }

  /** Loads a library without the back end (the plain-browser demonstration). */
  loadDemo(path: string, questionCount: number): void {
    this.set({ path, loaded: true, questionCount, browse: freshBrowse(this.state().browse.cacheEpoch + 1) });
  }
}
