// The workspace's data that is not drawing: the sidebar entries and their counts, what a drop on
// the folder tree does, the library history with what the back end says of it,
// the status of the local servers, and the skipped-files banner.
import { errorCode, sameCode } from "../i18n/errorText";
import { isStringList, KEYS, readJson, type Store } from "../shared/storage";
import type { Invoke } from "../ipc/commands";
import type { EntryKind } from "../browser/query";
import { facetsOf, type Facets } from "../browser/facets";
import { questionCount, type InboxItem } from "../screens/import/inboxModel";
import type { FolderNode } from "../browser/folders";

export const ENTRIES: readonly { kind: EntryKind; label: string }[] = [
  { kind: "all", label: "common:sidebar.all" },
  { kind: "unchaptered", label: "common:sidebar.unchaptered" },
  { kind: "random", label: "common:sidebar.random" },
  { kind: "inbox", label: "common:sidebar.inbox" },
  { kind: "analysis", label: "common:sidebar.analysis" },
  { kind: "tags", label: "common:sidebar.tagManagement" },
  { kind: "community", label: "common:sidebar.community" },
  { kind: "trash", label: "common:sidebar.trash" },
];

/** The entries the user has not hidden; 全部 is never hidden. */
export function visibleEntries(store: Store | undefined): EntryKind[] {
  const hidden = new Set(readJson<string[]>(store, KEYS.sidebarHidden, [], isStringList));
  return ENTRIES.map((e) => e.kind).filter((k) => k === "all" || !hidden.has(k));
}

export type Counts = Partial<Record<"all" | "unchaptered" | "inbox" | "tags" | "trash", number>>;

const length = (v: unknown) => (Array.isArray(v) ? v.length : undefined);

/**
 * The counts beside the entries: questions of all and of unchaptered (trashed ones left out),
 * the number of tags, of inbox items and of trashed ids. A count whose command failed or is
 * absent from this build is left out rather than shown as 0.
 */
export async function loadCounts(invoke: Invoke, libPath: string, trash: string[]): Promise<Counts> {
  return (await loadSidebarData(invoke, libPath, trash)).counts;
}

/** The sidebar's counts and the facets they were read from (null when `facets` failed). */
export async function loadSidebarData(invoke: Invoke, libPath: string, trash: string[]): Promise<{ counts: Counts; facets: Facets | null }> {
  const search = (selKind: string) => invoke("search", { query: { selKind, typeFilter: "全部", query: "", excludeIds: trash, sort: "" } });
  const [all, unchaptered, facets, inbox] = await Promise.allSettled([
    search("all"),
    search("unchaptered"),
    invoke("facets", { excludeIds: trash }),
    invoke("inbox_list", { libPath }),
  ]);
  const counts: Counts = { trash: trash.length };
  if (all.status === "fulfilled") counts.all = length(all.value);
  if (unchaptered.status === "fulfilled") counts.unchaptered = length(unchaptered.value);
  if (facets.status === "fulfilled") counts.tags = length((facets.value as { tags?: unknown } | null)?.tags);
  if (inbox.status === "fulfilled" && Array.isArray(inbox.value)) counts.inbox = questionCount(inbox.value as InboxItem[]);
  for (const k of Object.keys(counts) as (keyof Counts)[]) if (counts[k] === undefined) delete counts[k];
  return { counts, facets: facets.status === "fulfilled" ? facetsOf(facets.value) : null };
}

/** The drag data type of a folder row (a question row's is the list's). */
export const FOLDER_DRAG = "application/x-kovrin-folder";

export type FolderDrop = { kind: "add"; folderId: string; qid: string } | { kind: "move"; id: string; newParentId: string } | null;

function findFolder(nodes: FolderNode[], id: string): FolderNode | undefined {
  const stack = [...nodes];
  while (stack.length > 0) {
    const n = stack.pop()!;
    if (n.id === id) return n;
    stack.push(...n.children);
  }
  return undefined;
}

/**
 * What a drop onto a folder does: a question is added to it (unless it is there already), a
 * folder moves under it. A folder dropped onto itself, one of its own descendants or its
 * present parent does nothing: the first two would cut the branch off the tree.
 */
export function folderDrop(folders: FolderNode[], target: string, data: { question?: string; folder?: string }): FolderDrop {
  const into = findFolder(folders, target);
  if (!into) return null;
  if (data.question) return into.items.includes(data.question) ? null : { kind: "add", folderId: target, qid: data.question };
  if (!data.folder) return null;
  const moving = findFolder(folders, data.folder);
  if (!moving || findFolder([moving], target) || into.children.some((c) => c.id === moving.id)) return null;
  return { kind: "move", id: moving.id, newParentId: target };
}

/**
 * What a folder dropped on the tree's top level does: it moves out of its parent. A folder
 * already at the top level, or a drop of anything else, does nothing.
 */
export function topLevelDrop(folders: FolderNode[], data: { question?: string; folder?: string }): { id: string } | null {
  if (!data.folder || data.question) return null;
  if (folders.some((f) => f.id === data.folder)) return null;
  return findFolder(folders, data.folder) ? { id: data.folder } : null;
}

export interface HistoryEntry {
  path: string;
  name: string;
  /** `list_libraries` says there is no library there any more. */
  gone: boolean;
}

/** The history with the names and the gone marks of a `list_libraries` reply (unknown until it answers). */
export function historyEntries(history: string[], libraries: unknown): HistoryEntry[] {
  const byPath = new Map<string, { meta?: { name?: unknown } | null; error?: unknown }>();
  if (Array.isArray(libraries)) for (const e of libraries) if (e && typeof e.path === "string") byPath.set(e.path, e);
  return history.map((path) => {
    const e = byPath.get(path);
    const folder = (path.split(/[\\/]/).filter(Boolean).pop() ?? path).replace(/\.library$/, "");
    const name = typeof e?.meta?.name === "string" && e.meta.name !== "" ? e.meta.name : folder;
    return { path, name, gone: e !== undefined && (e.meta === null || e.meta === undefined) && e.error != null };
  });
}

export const DIR_NOT_EMPTY = "E-LIB-DIR-NOT-EMPTY";

export type CreateOutcome = { kind: "created"; path: string } | { kind: "declined" } | { kind: "failed"; error: unknown };

/**
 * `create_library` in the chosen location; a non-empty folder that is no library is created
 * only when `confirmMerge` agrees, by repeating the call with force.
 */
export async function createLibrary(
  invoke: Invoke,
  args: { location: string; name: string },
  confirmMerge: () => Promise<boolean>,
): Promise<CreateOutcome> {
  const call = (force: boolean) => invoke("create_library", { location: args.location, name: args.name, subject: "其他", stage: "其他", force });
  // The back end names the folder (it adds ".library"); its answer says where.
  const created = (v: unknown): CreateOutcome => {
    const p = (v as { path?: unknown } | null)?.path;
    return typeof p === "string" && p !== "" ? { kind: "created", path: p } : { kind: "failed", error: "create_library: no path in the reply" };
  };
  try {
    return created(await call(false));
  } catch (error) {
    if (!sameCode(errorCode(error), DIR_NOT_EMPTY)) return { kind: "failed", error };
    if (!(await confirmMerge())) return { kind: "declined" };
    try {
      return created(await call(true));
    } catch (again) {
      return { kind: "failed", error: again };
    }
  }
}

export type ServerStatus = { kind: "unavailable" } | { kind: "off" } | { kind: "on"; calls: number } | { kind: "failed" };

export const isAbsent = (error: unknown, name: string) => typeof error === "string" && error === `Command ${name} not found`;

async function serverStatus(
  invoke: Invoke,
  settings: "mcp_get_settings" | "http_api_get_settings",
  counter: "mcp_call_count" | "http_api_call_count",
  libPath: string,
): Promise<ServerStatus> {
  try {
    // The settings rows are not registered yet: their answer is read, not assumed.
    const s = await invoke(settings, { libPath });
    if (typeof s !== "object" || s === null || !("enabled" in s) || s.enabled !== true) return { kind: "off" };
    const calls = await invoke(counter, { libPath }).catch(() => 0);
    return { kind: "on", calls: typeof calls === "number" ? calls : 0 };
  } catch (error) {
    return isAbsent(error, settings) ? { kind: "unavailable" } : { kind: "failed" };
  }
}

/** The bottom bar's MCP and REST statuses; a build without those commands shows them unavailable. */
export async function loadServerStatus(invoke: Invoke, libPath: string): Promise<{ mcp: ServerStatus; rest: ServerStatus }> {
  const [mcp, rest] = await Promise.all([
    serverStatus(invoke, "mcp_get_settings", "mcp_call_count", libPath),
    serverStatus(invoke, "http_api_get_settings", "http_api_call_count", libPath),
  ]);
  return { mcp, rest };
}

/** Whether sync can be offered: its status command exists in this build. */
export async function syncAvailable(invoke: Invoke, libPath: string): Promise<boolean> {
  try {
    await invoke("cloud_sync_status", { libraryPath: libPath });
    return true;
  } catch (error) {
    return !isAbsent(error, "cloud_sync_status");
  }
}

type Scoped = Record<string, { missingId: number; duplicateId: number }>;
const isScoped = (v: unknown): v is Scoped => typeof v === "object" && v !== null && !Array.isArray(v);

/** The skipped-files banner shows unless it was dismissed for this library with these very counts. */
export function skipBannerShown(store: Store | undefined, path: string, skipped: { missingId: number; duplicateId: number }): boolean {
  if (skipped.missingId <= 0 && skipped.duplicateId <= 0) return false;
  const d = readJson(store, KEYS.skipDismissed, {} as Scoped, isScoped)[path];
  return !(d && d.missingId === skipped.missingId && d.duplicateId === skipped.duplicateId);
}

export function dismissSkipBanner(store: Store | undefined, path: string, skipped: { missingId: number; duplicateId: number }): void {
  const all = readJson(store, KEYS.skipDismissed, {} as Scoped, isScoped);
  store?.setItem(KEYS.skipDismissed, JSON.stringify({ ...all, [path]: skipped }));
}
