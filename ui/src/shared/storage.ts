// The interface's preferences in the web view's local storage. Every key begins with "kv-"
// (the notification switches with "kovrin."); values are JSON unless noted. A failed read or a
// value that does not parse gives the default; a failed write is ignored, except for the three
// stores kept per library path, whose failed writes are logged.

export const KEYS = {
  locale: "kv-locale",
  theme: "kv-theme",
  libpathHistory: "kv-libpath-history",
  libpathOld: "kv-libpath",
  view: "kv-view",
  folderViews: "kv-folder-views",
  cardDisplay: "kv-card-display",
  examFont: "kv-exam-font",
  trash: "kv-trash",
  basketByLibrary: "kv-basket-by-library",
  basket: "kv-basket",
  folderCollapsedByLibrary: "kv-folder-collapsed-by-library",
  skipDismissed: "kv-skip-dismissed",
  sidebarHidden: "kv-sidebar-hidden",
  contextMenu: "kv-context-menu",
  panelLeftPinned: "kv-panel-left-pinned",
  panelRightPinned: "kv-panel-right-pinned",
  panelBottomPinned: "kv-panel-bottom-pinned",
  bottombarHiddenModules: "kv-bottombar-hidden-modules",
  panes: "kv-panes",
  keybindings: "kv-keybindings",
  questionFilterPresets: "kv-question-filter-presets",
  examDraftFallback: "kv-exam-draft-fallback",
  adminConfig: "kv-admin-config",
  texTemplate: "kv-tex-template",
  texCache: "kv-tex-cache",
  notifications: "kovrin.notifications",
  notificationsFirstRunSeen: "kovrin.notifications.first-run-seen",
} as const;

export type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/** The page's local storage, or undefined where the browser refuses it. */
export function pageStorage(): Store | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

/** The raw text under `key`, or undefined when absent or unreadable. */
export function readRaw(store: Store | undefined, key: string): string | undefined {
  try {
    return store?.getItem(key) ?? undefined;
  } catch {
    return undefined;
  }
}

/** The JSON value under `key`, or its raw text when that is not JSON; undefined when absent. */
export function readLoose(store: Store | undefined, key: string): unknown {
  const raw = readRaw(store, key);
  if (raw === undefined) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return raw;
  }
}

/** The JSON value under `key` when `accept` takes it, else `fallback`. */
export function readJson<T>(store: Store | undefined, key: string, fallback: T, accept: (v: unknown) => v is T): T {
  const raw = readRaw(store, key);
  if (raw === undefined) return fallback;
  try {
    const value: unknown = JSON.parse(raw);
    return accept(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

/** Writes `value` as JSON; false when the store refused it. */
export function writeJson(store: Store | undefined, key: string, value: unknown): boolean {
  try {
    if (!store) return false;
    store.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

export function removeKey(store: Store | undefined, key: string): void {
  try {
    store?.removeItem(key);
  } catch {
    // Nothing to do: the key stays, and is read again next time.
  }
}

export function isStringList(v: unknown): v is string[] {
  return Array.isArray(v) && v.every((s) => typeof s === "string");
}

type Scoped = Record<string, unknown>;
function isScoped(v: unknown): v is Scoped {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export const HISTORY_LIMIT = 8;

/** The library paths, most recent first; the first is the current library. */
export function readHistory(store: Store | undefined): string[] {
  return readJson(store, KEYS.libpathHistory, [], isStringList).filter((p) => p !== "");
}

export function writeHistory(store: Store | undefined, history: readonly string[]): void {
  writeJson(store, KEYS.libpathHistory, history);
}

/** `path` first, its older entry dropped, at most eight paths. */
export function pushHistory(history: readonly string[], path: string): string[] {
  return [path, ...history.filter((p) => p !== path)].slice(0, HISTORY_LIMIT);
}

/**
 * With an empty history, the older single-path key is taken over (and removed): the history
 * it gives, which is written back. The old key is removed whether or not it held a path, so
 * it is read only once.
 */
export function migrateOldLibraryKey(store: Store | undefined): string[] {
  const history = readHistory(store);
  if (history.length > 0) return history;
  // Older builds may have written the bare path.
  const path = readLoose(store, KEYS.libpathOld);
  if (path === undefined) return history;
  removeKey(store, KEYS.libpathOld);
  if (typeof path !== "string" || path.trim() === "") return history;
  const taken = [path];
  writeHistory(store, taken);
  return taken;
}

/** The history with `oldPath` replaced by `newPath` (which keeps its place, no duplicate). */
export function replaceInHistory(history: readonly string[], oldPath: string, newPath: string): string[] {
  const out: string[] = [];
  for (const p of history) {
    const q = p === oldPath ? newPath : p;
    if (!out.includes(q)) out.push(q);
  }
  return out;
}

export type LogWarn = (message: string, fields: Record<string, unknown>) => void;

function writeScoped(store: Store | undefined, key: string, value: Scoped, warn: LogWarn): void {
  try {
    if (!store) throw new Error("local storage unavailable");
    store.setItem(key, JSON.stringify(value));
  } catch (error) {
    warn("persist scoped store failed", { error: error instanceof Error ? error.message : String(error), key });
  }
}

function mergeIds(first: unknown, second: unknown): string[] {
  const out: string[] = [];
  for (const list of [first, second]) {
    if (!Array.isArray(list)) continue;
    for (const id of list) if (typeof id === "string" && !out.includes(id)) out.push(id);
  }
  return out;
}

/**
 * A library moved from `oldPath` to `newPath`: its basket, trash and collapsed folders move to the
 * new path, merged after what the new path already holds (duplicates dropped); its dismissed
 * scan notices move unless the new path has its own.
 */
export function moveLibraryState(store: Store | undefined, oldPath: string, newPath: string, warn: LogWarn): void {
  if (oldPath === newPath) return;
  for (const key of [KEYS.basketByLibrary, KEYS.folderCollapsedByLibrary, KEYS.trash]) {
    const all = readJson(store, key, {} as Scoped, isScoped);
    if (!(oldPath in all)) continue;
    const next = { ...all, [newPath]: mergeIds(all[newPath], all[oldPath]) };
    delete next[oldPath];
    writeScoped(store, key, next, warn);
  }
  const dismissed = readJson(store, KEYS.skipDismissed, {} as Scoped, isScoped);
  if (oldPath in dismissed && !(newPath in dismissed)) {
    const next = { ...dismissed, [newPath]: dismissed[oldPath] };
    delete next[oldPath];
    writeScoped(store, KEYS.skipDismissed, next, warn);
  }
}
