// The workspace's state and its back-end calls, apart from its drawing: what the sidebar has
// chosen and the inspector shows, the sidebar's counts, facets and folders with the folder
// commands, the servers' status and sync, the filters and sort, the banners, the pane sizes at
// the start and the panes' sheets, and the menus and dialogs open over it. A load's replies are
// dropped once a newer load has started or the workspace is gone.
//
//   const ws = new WorkspaceController(deps);
//   ws.bind({ ...deps, path, skipped });   // at each render, like a ref
//   useEffect(() => ws.load(trash), [...]); // answers the cancel of that load
//   ws.folders.create(null, "第一章");
import type { Invoke } from "../ipc/commands";
import type { FolderTree } from "../ipc/generated/commands";
import { Controller } from "../shared/controller";
import { KEYS, readJson, type Store } from "../shared/storage";
import type { ToastMessage } from "../shared/toasts";
import { readTrash, toggleTrash, writeTrash } from "../browser/trash";
import { errorDetail } from "../i18n/errorText";
import type { InboxItem } from "../screens/import/inboxModel";
import { NO_FILTERS, type Filters } from "../browser/filters";
import { restorePaneSizes, defaultPaneSizes, widthClass, type PaneSizes } from "./layout";
import type { Sort } from "../browser/StemList";
import {
  dismissSkipBanner,
  loadServerStatus,
  loadSidebarData,
  skipBannerShown,
  syncAvailable,
  type Counts,
  type ServerStatus,
} from "./workspace";
import type { Facets } from "../browser/facets";
import { flattenFolders, foldersOf, type FolderNode } from "../browser/folders";
import type { Selection } from "../browser/query";

type Skipped = { missingId: number; duplicateId: number };
export type Sides = { left: boolean; right: boolean };

export interface WorkspaceState {
  selection: Selection;
  /** The question the inspector shows. */
  selected: string | null;
  /** The inbox item the inspector shows while the inbox is chosen. */
  inboxItem: InboxItem | null;
  counts: Counts;
  /** The library's questions, the trashed ones included, as last read (after each change). */
  libraryTotal: number | null;
  /** The last good facets (they stay when a reload fails). */
  facets: Facets | null;
  filters: Filters;
  filterOpen: boolean;
  folders: FolderNode[] | null;
  folderError: string | null;
  servers: { mcp: ServerStatus; rest: ServerStatus } | null;
  sync: boolean;
  /** Bumped whenever the library's questions or folders changed under the views. */
  revision: number;
  /** Bumped at each move into or out of the trash. */
  trashMoves: number;
  sort: Sort;
  /** The workspace's own context menu, where it opened. */
  menu: { x: number; y: number } | null;
  questionMenu: { id: string; x: number; y: number } | null;
  /** The question whose folder picker is open. */
  folderPicker: string | null;
  /** The review run over the inbox when one is open. */
  reviewRun: { items: InboxItem[]; startId?: string } | null;
  skipShown: boolean;
  utf8Shown: boolean;
  online: boolean;
  /** The number of questions the centre's list shows (null while it shows none). */
  listed: number | null;
  width: number;
  sheet: Sides;
  collapsed: Sides;
  /** The pane sizes of this start (the saved ones, fitted to the width class). */
  start: PaneSizes;
}

export interface WorkspaceDeps {
  store: Store | undefined;
  shell: boolean;
  /** The loaded library and its scan's skipped files. */
  path: string;
  skipped: Skipped;
  invoke: Invoke;
  toast: (toast: ToastMessage) => void;
  t: (key: string, params?: Record<string, unknown>) => string;
  /** The window's width and whether the browser is online, at the start. */
  width: number;
  online: boolean;
}

/** The sizes a start of the workspace uses: the saved ones, with the side panes the width class closes. */
export function startPaneSizes(widthPx: number, saved: unknown, pinned: Sides): PaneSizes {
  const base = restorePaneSizes(saved, defaultPaneSizes(widthPx, pinned));
  const cls = widthClass(widthPx);
  const sidebar = cls === "narrow" && !pinned.left ? 0 : base.sidebar;
  const inspector = cls !== "wide" && !pinned.right ? 0 : base.inspector;
  return { sidebar, centre: 100 - sidebar - inspector, inspector };
}

const flag = (store: Store | undefined, key: string, fallback: boolean) => readJson(store, key, fallback, (v): v is boolean => typeof v === "boolean");

export class WorkspaceController extends Controller<WorkspaceState, WorkspaceDeps> {
  // Failures already told since the library opened: each message once.
  private readonly reported = new Set<string>();

  constructor(deps: WorkspaceDeps) {
    const pinned = { left: flag(deps.store, KEYS.panelLeftPinned, false), right: flag(deps.store, KEYS.panelRightPinned, false) };
    const start = startPaneSizes(deps.width, readJson(deps.store, KEYS.panes, null, (v): v is unknown => v !== null), pinned);
    super({
      selection: { kind: "all" },
      selected: null,
      inboxItem: null,
      counts: {},
      libraryTotal: null,
      facets: null,
      filters: NO_FILTERS,
      filterOpen: false,
      folders: null,
      folderError: null,
      servers: null,
      sync: false,
      revision: 0,
      trashMoves: 0,
      sort: "",
      menu: null,
      questionMenu: null,
      folderPicker: null,
      reviewRun: null,
      skipShown: skipBannerShown(deps.store, deps.path, deps.skipped),
      utf8Shown: true,
      online: deps.online,
      listed: null,
      width: deps.width,
      sheet: { left: false, right: false },
      collapsed: { left: start.sidebar === 0, right: start.inspector === 0 },
      start,
    }, deps);
  }

  /** A new library (or a new opening of it): fresh selection, filters and notices. */
  reset(): void {
    this.reported.clear();
    this.set({
      selection: { kind: "all" },
      selected: null,
      inboxItem: null,
      questionMenu: null,
      folderPicker: null,
      reviewRun: null,
      filters: NO_FILTERS,
      skipShown: skipBannerShown(this.d.store, this.d.path, this.d.skipped),
      utf8Shown: true,
    });
  }

  /** Tells a failure once per message until the next library opens. */
  fail(error: unknown): void {
    const message = errorDetail(error);
    if (this.reported.has(message)) return;
    this.reported.add(message);
    this.d.toast({ level: "error", text: this.d.t("errors:ui.libraryLoadFailed", { message }) });
  }

  /**
   * Reads the sidebar's counts and facets (without the trashed ids), the folders, the servers'
   * status and whether sync is there. Answers the cancel: replies after it change nothing.
   */
  load(trash: string[]): () => void {
    const { shell, path, invoke } = this.d;
    if (!shell || !path) return () => undefined;
    let live = true;
    loadSidebarData(invoke, path, trash).then(
      (d) => {
        if (!live) return;
        this.set(d.facets ? { counts: d.counts, facets: d.facets } : { counts: d.counts });
        // The bottom bar's total is the sidebar's 全部: a trashed question leaves both at once.
        if (d.counts.all !== undefined) this.set({ libraryTotal: d.counts.all });
      },
      (e: unknown) => this.fail(e),
    );
    invoke("folder_tree", { library: path }).then(
      (reply) => live && this.set({ folders: foldersOf(reply), folderError: null }),
      (e: unknown) => live && this.set({ folderError: errorDetail(e) }),
    );
    loadServerStatus(invoke, path).then((servers) => live && this.set({ servers }));
    syncAvailable(invoke, path).then((sync) => live && this.set({ sync }));
    return () => void (live = false);
  }

  /** Reads the servers' status again: the settings dialog or another program may have switched
   *  a server on or off since, and the call counts grow. Answers the cancel like `load`. */
  refreshServers(): () => void {
    const { shell, path, invoke } = this.d;
    if (!shell || !path) return () => undefined;
    let live = true;
    loadServerStatus(invoke, path).then((servers) => {
      if (live && JSON.stringify(servers) !== JSON.stringify(this.state().servers)) this.set({ servers });
    });
    return () => void (live = false);
  }

  private folderCall(call: (library: string) => Promise<FolderTree>, done?: () => void) {
    return call(this.d.path).then(
      (reply) => {
        this.set({ folders: foldersOf(reply), revision: this.state().revision + 1 });
        done?.();
      },
      (e: unknown) => this.d.toast({ level: "error", text: errorDetail(e) }),
    );
  }

  /** The folder commands of the sidebar; each answer is the new tree. */
  readonly folderActions = {
    create: (parentId: string | null, name: string) => void this.folderCall((library) => this.d.invoke("folder_create", { library, parentId, name })),
    rename: (id: string, name: string) => void this.folderCall((library) => this.d.invoke("folder_rename", { library, id, name })),
    remove: (id: string) => {
      const { selection } = this.state();
      if (selection.kind === "folder" && selection.folderId === id) this.set({ selection: { kind: "all" } });
      void this.folderCall((library) => this.d.invoke("folder_delete", { library, id }));
    },
    addQuestion: (folderId: string, qid: string) => {
      const { folders } = this.state();
      const folder = folders === null ? undefined : flattenFolders(folders, new Set()).find((r) => r.node.id === folderId)?.node.name;
      void this.folderCall(
        (library) => this.d.invoke("folder_add_question", { library, folderId, qid }),
        () => this.d.toast({ level: "success", text: this.d.t("library:folderPicker.addToFolderToast", { folder: folder ?? folderId }) }),
      );
    },
    move: (id: string, newParentId: string | null) => void this.folderCall((library) => this.d.invoke("folder_move", { library, id, newParentId })),
  };

  /** The folder picker saved: its answer is the new tree. */
  folderPickerSaved(tree: FolderNode[]): void {
    this.set({ folders: tree, revision: this.state().revision + 1 });
  }

  /** The library changed under the views (an edit, an import, an AI change): they read again. */
  bumpRevision(): void {
    this.set({ revision: this.state().revision + 1 });
  }

  /** Moves a question into the trash, or out of it. */
  toggleTrash(id: string): void {
    const { store, path } = this.d;
    writeTrash(store, path, toggleTrash(readTrash(store, path), id));
    this.set({ trashMoves: this.state().trashMoves + 1 });
  }

  /** The inbox screen's count of rows, shown beside its sidebar entry. */
  inboxCount(n: number): void {
    if (this.state().counts.inbox !== n) this.set({ counts: { ...this.state().counts, inbox: n } });
  }

  dismissSkipBanner(): void {
    dismissSkipBanner(this.d.store, this.d.path, this.d.skipped);
    this.set({ skipShown: false });
  }

  setSelection(selection: Selection): void {
    this.set({ selection });
  }

  setSelected(selected: string | null): void {
    this.set({ selected });
  }

  setInboxItem(inboxItem: InboxItem | null): void {
    this.set({ inboxItem });
  }

  setFilters(filters: Filters): void {
    this.set({ filters });
  }

  toggleFilterPanel(): void {
    this.set({ filterOpen: !this.state().filterOpen });
  }

  setSort(sort: Sort): void {
    this.set({ sort });
  }

  setMenu(menu: WorkspaceState["menu"]): void {
    this.set({ menu });
  }

  setQuestionMenu(questionMenu: WorkspaceState["questionMenu"]): void {
    this.set({ questionMenu });
  }

  setFolderPicker(folderPicker: string | null): void {
    this.set({ folderPicker });
  }

  setReviewRun(reviewRun: WorkspaceState["reviewRun"]): void {
    this.set({ reviewRun });
  }

  hideUtf8Banner(): void {
    this.set({ utf8Shown: false });
  }

  setOnline(online: boolean): void {
    this.set({ online });
  }

  setListed(listed: number | null): void {
    this.set({ listed });
  }

  setWidth(width: number): void {
    this.set({ width });
  }

  /** Opens or closes the sheets named in `sides`; the others stay. */
  setSheet(sides: Partial<Sides>): void {
    this.set({ sheet: { ...this.state().sheet, ...sides } });
  }

  toggleSheet(side: keyof Sides): void {
    this.setSheet({ [side]: !this.state().sheet[side] });
  }

  setCollapsed(collapsed: Sides): void {
    this.set({ collapsed });
  }
}
