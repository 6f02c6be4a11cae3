// The workspace of a loaded library: toolbar, the three resizable panes (sidebar, centre,
// inspector) with their saved sizes, the bottom bar, the global banners and the workspace's own
// context menu. Its state and back-end calls are the WorkspaceController's; this file draws
// it and wires its events.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Group, Panel, Separator, type PanelImperativeHandle } from "react-resizable-panels";
import { useTranslation } from "react-i18next";
import { invokeCommand, isShell } from "../shared/backend";
import type { LibraryController, LibraryState } from "./library";
import { KEYS, pageStorage, readJson } from "../shared/storage";
import { useTheme } from "../shared/themeProvider";
import { useToasts } from "../shared/toasts";
import type { NotificationCenter } from "../i18n/notificationCenter";
import "./frame.css";
import { contextMenuEntries, isEmptySpace, readContextMenu, type ContextAction } from "./contextMenu";
import { nextView, type ListView } from "../browser/listView";
import { escapeLayers } from "../shared/escape";
import { PANE_LIMITS, selectionOpensSheet, SHEET_WIDTH_PX, toggleTarget, widthClass } from "./layout";
import { FilterPanel } from "./FilterPanel";
import { browseQuery, newSeed } from "../browser/query";
import { ResultList } from "../browser/ResultList";
import { AiProvider } from "../browser/AiMenu";
import { basketStore, pruneBasket, useBasket } from "../browser/basket";
import { Detail } from "../browser/Detail";
import { DetailFolderPicker } from "../browser/DetailFolderPicker";
import { QuestionMenu } from "../browser/QuestionMenu";
import { MediaResolver } from "../ipc/media";
import { QuestionTextProvider } from "../render/QuestionText";
import { AnalysisView } from "../browser/analysis/AnalysisView";
import { LibraryChat } from "../browser/chat/LibraryChat";
import { useActiveSubject } from "../browser/useActiveSubject";
import { WhiteboardHost } from "../browser/whiteboard/Whiteboard";
import { openWhiteboard } from "../browser/whiteboard/whiteboard";
import { ComposerHost } from "../composer/ComposerHost";
import { readTrash } from "../browser/trash";
import { activeFilterCount, filtersApply } from "../browser/filters";
import { ImportMenu } from "./ImportMenu";
import { useImportDialogs } from "../screens/import/ImportDialogs";
import { UnfinishedBatchBanner } from "../screens/import/UnfinishedBatchBanner";
import { EditorLauncherContext, useEditorHost } from "../editor/launcher";
import { useImportHost } from "../screens/import/ImportHost";
import { TagList } from "./TagList";
import { HelpMenu } from "./HelpMenu";
import { LibrarySwitcher } from "./LibraryDialogs";
import { Sidebar } from "./Sidebar";
import { InboxScreen } from "../screens/import/InboxScreen";
import { useInboxRevision } from "../screens/import/inboxEvents";
import type { InboxItem } from "../screens/import/inboxModel";
import { InboxSidePane } from "../screens/import/InboxSidePane";
import { ReviewRun } from "../screens/import/ReviewRun";
import { SORTS, type Sort } from "../browser/StemList";
import type { Selection } from "../browser/query";
import { visibleEntries, type ServerStatus } from "./workspace";
import { hiddenBottomModules } from "./preferences";
import { ConflictButton, RecentlyDeleted } from "../sync/SyncScreens";
import { WorkspaceController, type WorkspaceDeps } from "./workspaceController";

export const UNAVAILABLE = "不可用";
const LINT_TOOL = "kovrin-lint";
const MAX_INVALID_LISTED = 5;
const NO_ENTRIES: readonly never[] = [];
const SERVER_POLL_MS = 3000;

const flag = (key: string, fallback: boolean) => readJson(pageStorage(), key, fallback, (v): v is boolean => typeof v === "boolean");

export { startPaneSizes } from "./workspaceController";

function serverText(name: string, s: ServerStatus | undefined, t: (k: string, o?: Record<string, unknown>) => string): string {
  if (!s || s.kind === "unavailable") return `${name} ${UNAVAILABLE}`;
  if (s.kind === "failed") return `${name} ?`;
  if (s.kind === "off") return t("common:bottomBar.server.off", { name });
  return name === "MCP" ? t("settings:mcp.statusBar.enabledCalls", { count: s.calls }) : `${t("settings:restApi.statusBar.active")} · ${t("settings:restApi.statusBar.calls", { count: s.calls })}`;
}

const LEAVE_FOR_ALL: ReadonlySet<Selection["kind"]> = new Set(["analysis", "tags", "community", "inbox"]);

const CENTRE_HINT: Partial<Record<Selection["kind"], string>> = {
  community: "common:sidebar.communityComingSoon",
};

export function Workspace(props: {
  library: LibraryController;
  state: LibraryState;
  view: ListView;
  setView: (v: ListView) => void;
  /** The search field and view buttons of the page's own layout. */
  toolbarExtra?: ReactNode;
  /** What the centre shows outside the window shell (the sample library). */
  demoCentre?: ReactNode;
  onOpenSettings?: () => void;
  /** The page's error notifications, whose unread ones the bottom bar counts. */
  errors?: NotificationCenter;
}) {
  const { library, state, view, setView, toolbarExtra } = props;
  const { t } = useTranslation();
  const { toggle: toggleTheme, theme } = useTheme();
  const toasts = useToasts();
  const store = pageStorage();
  const hiddenModules = hiddenBottomModules(store);
  const path = state.path ?? "";
  const invoke = invokeCommand;
  const shell = isShell();

  const deps: WorkspaceDeps = { store, shell, path, skipped: state.skipped, invoke, toast: toasts.push, t, width: window.innerWidth, online: typeof navigator === "undefined" || navigator.onLine !== false };
  const [ws] = useState(() => new WorkspaceController(deps));
  ws.bind(deps);
  const s = useSyncExternalStore(ws.subscribe, ws.state, ws.state);
  const { selection, selected, inboxItem, counts, facets, filters, filterOpen, width, sheet, folders, folderError, servers, revision, sort, menu, questionMenu, folderPicker, reviewRun, skipShown, utf8Shown, online, trashMoves, listed, collapsed, start } = s;
  const inboxRevision = useInboxRevision(path);
  const basket = useBasket(path);
  const media = useMemo(() => new MediaResolver(), []);
  media.setLibrary(path);
  const textEnv = useMemo(() => ({ library: path, media }), [path, media]);
  const stage = (state.info as { stage?: unknown } | null)?.stage;
  const trash = useMemo(() => readTrash(store, path), [store, path, revision, trashMoves]);
  const onTrash = useCallback((id: string) => ws.toggleTrash(id), [ws, store, path]);
  const errorsCentre = props.errors;
  const subscribe = useCallback((onChange: () => void) => errorsCentre?.subscribe(onChange) ?? (() => undefined), [errorsCentre]);
  const errorEntries = useSyncExternalStore(subscribe, () => errorsCentre?.list() ?? NO_ENTRIES);
  const unreadErrors = errorEntries.filter((e) => !e.read).length;

  // A new library: fresh selection, filters and notices.
  useEffect(() => ws.reset(), [ws, path, state.browse.cacheEpoch, state.skipped, store]);

  const onFailure = useCallback((error: unknown) => ws.fail(error), [ws, t, toasts]);

  useEffect(() => ws.load(trash), [ws, shell, path, trash, revision, inboxRevision, invoke, onFailure, state.browse.cacheEpoch]);
  // The basket holds only questions the library has: after a sync, a rebuild or an opening of
  // the library, those deleted meanwhile (on another device, say) leave it.
  useEffect(() => {
    if (shell && path) void pruneBasket(invoke, basketStore(), path);
  }, [shell, path, revision, state.browse.cacheEpoch, invoke]);
  // The status bar follows the servers while the workspace is shown: on each return to the
  // window and every few seconds (a switch in the settings dialog, a client's calls).
  useEffect(() => {
    if (!shell || !path) return;
    let cancel: () => void = () => undefined;
    const refresh = () => {
      cancel();
      cancel = ws.refreshServers();
    };
    const timer = setInterval(refresh, SERVER_POLL_MS);
    window.addEventListener("focus", refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", refresh);
      cancel();
    };
  }, [ws, shell, path, invoke]);

  useEffect(() => {
    const on = () => ws.setOnline(true);
    const off = () => ws.setOnline(false);
    window.addEventListener("online", on);
    window.addEventListener("offline", off);
    return () => {
      window.removeEventListener("online", on);
      window.removeEventListener("offline", off);
    };
  }, [ws]);

  const actions = ws.folderActions;

  // Panes.
  const sidebarRef = useRef<PanelImperativeHandle | null>(null);
  const inspectorRef = useRef<PanelImperativeHandle | null>(null);
  // Sizes are saved after the user's own resizing and toggling, never after a start's fitting.
  const saveNext = useRef(false);
  const cls = widthClass(width);
  useEffect(() => {
    const onResize = () => ws.setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [ws]);
  // Sheets belong to the narrower classes: the wide class closes both.
  useEffect(() => {
    if (cls === "wide") ws.setSheet({ left: false, right: false });
  }, [ws, cls]);
  useEffect(() => (sheet.left ? escapeLayers.register(() => ws.setSheet({ left: false })) : undefined), [ws, sheet.left]);
  useEffect(() => (sheet.right ? escapeLayers.register(() => ws.setSheet({ right: false })) : undefined), [ws, sheet.right]);
  const togglePane = useCallback(
    (side: "left" | "right") => {
      const p = (side === "left" ? sidebarRef : inspectorRef).current;
      if (!p) return;
      if (toggleTarget(cls, !p.isCollapsed()) === "sheet") {
        ws.toggleSheet(side);
        return;
      }
      saveNext.current = true;
      if (p.isCollapsed()) p.expand();
      else p.collapse();
    },
    [ws, cls],
  );
  const onSelectQuestion = useCallback(
    (id: string) => {
      ws.setSelected(id);
      if (selectionOpensSheet(cls, !(inspectorRef.current?.isCollapsed() ?? true))) ws.setSheet({ right: true });
    },
    [ws, cls],
  );
  // An inbox item opens the inspector as onSelectQuestion does a question.
  const onSelectInbox = useCallback(
    (item: InboxItem | null) => {
      ws.setInboxItem(item);
      if (item && selectionOpensSheet(cls, !(inspectorRef.current?.isCollapsed() ?? true))) ws.setSheet({ right: true });
    },
    [ws, cls],
  );
  const bottomShown = flag(KEYS.panelBottomPinned, true);
  const subject = useActiveSubject(invoke, path, revision, shell);
  // A question cited by the chat is shown in the library's list, not over a special view.
  const openFromChat = useCallback(
    (id: string) => {
      if (LEAVE_FOR_ALL.has(ws.state().selection.kind)) ws.setSelection({ kind: "all" });
      onSelectQuestion(id);
    },
    [ws, onSelectQuestion],
  );
  const librarySubject = (state.info as { subject?: unknown } | null)?.subject?.toString() ?? "";
  const importDialogs = useImportDialogs({ libPath: path, subject: librarySubject, invoke, onBankChanged: () => ws.bumpRevision() });
  const editorHost = useEditorHost({
    invoke,
    libPath: path,
    shell,
    dark: theme === "dark",
    subject: librarySubject,
    onSaved: () => ws.bumpRevision(),
    onCreated: (id) => {
      ws.bumpRevision();
      if (id) onSelectQuestion(id);
    },
    onError: onFailure,
  });

  const imports = useImportHost({ invoke, libPath: path, shell });

  const onMenuAction = (a: ContextAction) => {
    ws.setMenu(null);
    if (a === "reload") void library.open(path);
    else if (a === "view-toggle") setView(nextView(view));
    else if (a === "toggle-left") togglePane("left");
    else if (a === "toggle-right") togglePane("right");
    else if (a === "toggle-theme") toggleTheme();
    else if (a === "open-settings") props.onOpenSettings?.();
  };

  // The workspace's menu replaces the web view's on empty space, a question's own menu on its
  // card or row; elsewhere the view's own stays.
  const onContextMenu = (e: React.MouseEvent) => {
    const card = (e.target as Element).closest?.(".kv-results .kv-stem[data-qid]");
    if (card instanceof HTMLElement && card.dataset.qid) {
      e.preventDefault();
      ws.setMenu(null);
      ws.setQuestionMenu({ id: card.dataset.qid, x: e.clientX, y: e.clientY });
      return;
    }
    if (!isEmptySpace(e.target as Element, window.getSelection()?.toString() ?? "")) return;
    e.preventDefault();
    ws.setMenu({ x: e.clientX, y: e.clientY });
  };
  useEffect(() => {
    if (!menu) return;
    // A press anywhere outside closes it; a press, not a click, since some input paths send a
    // click after the right button's menu event.
    const close = (e: Event) => {
      if (!(e.target instanceof Element && e.target.closest(".kv-context-menu"))) ws.setMenu(null);
    };
    window.addEventListener("mousedown", close, true);
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && ws.setMenu(null);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", close, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [ws, menu]);

  const centreKind = selection.kind;
  const hint = CENTRE_HINT[centreKind];
  const filtering = filtersApply(centreKind);
  const activeFilters = activeFilterCount(filters);
  // Each choosing of the random selection (a new selection object) draws a new order.
  const seed = useMemo(() => (selection.kind === "random" ? newSeed() : undefined), [selection]);
  const query = useMemo(
    () => browseQuery({ selection, typeFilter: state.browse.typeFilter, text: state.browse.query, trash, sort, filters, seed }),
    [selection, state.browse.typeFilter, state.browse.query, trash, sort, filters, seed],
  );
  const listShown = shell && !hint && centreKind !== "tags" && centreKind !== "analysis" && centreKind !== "inbox";
  const centre = !shell ? (
    props.demoCentre
  ) : hint ? (
    <p className="kv-empty-hint">{t(hint)}</p>
  ) : centreKind === "tags" ? (
    <TagList facets={facets} onChoose={(value) => ws.setSelection({ kind: "tag", value })} />
  ) : centreKind === "inbox" ? (
    <InboxScreen libPath={path} selectedId={inboxItem?.id ?? null} onSelect={onSelectInbox} onStartReview={(queue) => ws.setReviewRun({ items: queue })} onCount={(n) => ws.inboxCount(n)} />
  ) : centreKind === "analysis" ? (
    <AnalysisView invoke={invoke} subject={subject} trash={trash} revision={revision} onOpenQuestion={onSelectQuestion} onFailure={onFailure} />
  ) : (
    <>
      {filterOpen && <FilterPanel filters={filters} facets={facets} onChange={(f) => ws.setFilters(f)} />}
      <ResultList
        onCount={(n) => ws.setListed(n)}
        trash={centreKind === "trash" ? "restore" : "trash"}
        onTrash={onTrash}
        invoke={invoke}
        query={query}
        epoch={`${path}\n${state.browse.cacheEpoch}`}
        revision={revision}
        view={view}
        selected={selected}
        onSelect={onSelectQuestion}
        onFailure={onFailure}
      />
    </>
  );
  const sidebar = shell && (
    <Sidebar entries={visibleEntries(store)} counts={counts} selection={selection} onSelect={(sel) => ws.setSelection(sel)} folders={folders} folderError={folderError} actions={actions} />
  );
  const inspector = (
    <aside className="kv-inspector">
      {centreKind === "inbox" && shell && inboxItem ? (
        <InboxSidePane libPath={path} selected={inboxItem} onSelect={onSelectInbox} onStartRun={(items, startId) => ws.setReviewRun({ items, startId })} keys={reviewRun === null} />
      ) : selected ? (
        <Detail questionId={selected} invoke={invoke} revision={revision} basket={basket} query={state.browse.query} onClose={() => ws.setSelected(null)} trashed={trash.includes(selected)} onToggleTrash={() => onTrash(selected)} onEdit={shell ? () => editorHost.launcher.openEditor(selected) : undefined} />
      ) : (
        <div className="kv-empty-hint">
          <strong>{t("library:inspectorEmpty.title")}</strong>
          <p>{t("library:inspectorEmpty.hint")}</p>
        </div>
      )}
    </aside>
  );

  const invalid = state.invalidUtf8Files;
  return (
    <EditorLauncherContext.Provider value={editorHost.launcher}>
    {/* The AI actions and question media of the library's views. */}
    <AiProvider libPath={path} stage={typeof stage === "string" ? stage : undefined} onApplied={() => ws.bumpRevision()}><QuestionTextProvider value={textEnv}>
    <div className="kv-workspace" onContextMenu={onContextMenu}>
      <header className="kv-toolbar">
        <button type="button" className="kv-toggle-sidebar" aria-expanded={!collapsed.left || sheet.left} title={t("common:toolbar.toggleSidebar")} onClick={() => togglePane("left")}>
          ☰
        </button>
        <h1>Kovrin</h1>
        {shell ? <LibrarySwitcher library={library} state={state} onSynced={() => ws.bumpRevision()} /> : <span className="kv-library">{state.path}</span>}
        {toolbarExtra}
        {shell && (
          <button
            type="button"
            className="kv-filter-toggle"
            aria-pressed={filterOpen && filtering}
            disabled={!filtering}
            onClick={() => ws.toggleFilterPanel()}
          >
            {activeFilters > 0 ? t("common:questionFilters.openActive", { count: activeFilters }) : t("common:questionFilters.open")}
          </button>
        )}
        {shell && (
          <select className="kv-sort" aria-label={t("common:toolbar.sortBy")} title={t("common:toolbar.sortBy")} value={sort} onChange={(e) => ws.setSort(e.target.value as Sort)}>
            {SORTS.map((s) => (
              <option key={s.value} value={s.value}>
                {t(s.label)}
              </option>
            ))}
          </select>
        )}
        <ImportMenu shell={shell} onNewQuestion={editorHost.launcher.openNewQuestion} actions={{ ...importDialogs.actions, "pick-files": imports.pickFiles }} />
        {shell && path && <ConflictButton invoke={invoke} libPath={path} onLibraryChanged={() => ws.bumpRevision()} />}
        {shell && path && <RecentlyDeleted invoke={invoke} libPath={path} onLibraryChanged={() => ws.bumpRevision()} />}
        <button type="button" className="kv-toggle-inspector" aria-expanded={!collapsed.right || sheet.right} title={t("common:toolbar.inspector")} onClick={() => togglePane("right")}>
          ▤
        </button>
        <button type="button" className="kv-theme-toggle" aria-pressed={theme === "dark"} onClick={toggleTheme}>
          {t(theme === "dark" ? "settings:appearance.light" : "settings:appearance.dark")}
        </button>
      </header>
      {!online && <div className="kv-banner kv-banner-offline">{t("common:offline.banner")}</div>}
      {shell && path && <UnfinishedBatchBanner libPath={path} invoke={invoke} />}
      {skipShown && (
        <div className="kv-banner kv-banner-skip" role="status">
          <span>
            <b className="kv-skip-missing">{state.skipped.missingId}</b> {t("library:scanSkipBanner.missingIdSuffix")}，<b className="kv-skip-duplicate">{state.skipped.duplicateId}</b>{" "}
            {t("library:scanSkipBanner.duplicateIdSuffix")}。{t("library:scanSkipBanner.hintPrefix")} <code>{LINT_TOOL}</code> {t("library:scanSkipBanner.hintSuffix")}
          </span>
          <button
            type="button"
            aria-label={t("library:scanSkipBanner.dismissAria")}
            onClick={() => ws.dismissSkipBanner()}
          >
            ×
          </button>
        </div>
      )}
      {utf8Shown && invalid.length > 0 && (
        <div className="kv-banner kv-banner-utf8" role="status">
          <span>{t("library:invalidUtf8.description", { count: invalid.length })}</span>
          <ul>
            {invalid.slice(0, MAX_INVALID_LISTED).map((f) => (
              <li key={f}>{f}</li>
            ))}
          </ul>
          {invalid.length > MAX_INVALID_LISTED && <span>{t("library:invalidUtf8.moreHidden", { count: invalid.length - MAX_INVALID_LISTED })}</span>}
          <button type="button" onClick={() => ws.hideUtf8Banner()}>
            {t("library:invalidUtf8.dismiss")}
          </button>
        </div>
      )}
      <Group
        className="kv-panes"
        orientation="horizontal"
        defaultLayout={{ sidebar: start.sidebar, centre: start.centre, inspector: start.inspector }}
        onLayoutChanged={(layout, meta) => {
          const sizes = { sidebar: layout.sidebar ?? 0, centre: layout.centre ?? 0, inspector: layout.inspector ?? 0 };
          ws.setCollapsed({ left: sizes.sidebar < 1, right: sizes.inspector < 1 });
          if (meta.isUserInteraction || saveNext.current) {
            saveNext.current = false;
            store?.setItem(KEYS.panes, JSON.stringify(sizes));
          }
        }}
      >
        <Panel id="sidebar" panelRef={sidebarRef} collapsible collapsedSize="0%" minSize={`${PANE_LIMITS.sidebar.min}%`} maxSize={`${PANE_LIMITS.sidebar.max}%`} defaultSize={`${start.sidebar}%`}>
          {/* A collapsed pane draws nothing: the side may be showing as a sheet. */}
          {!collapsed.left && sidebar}
        </Panel>
        <Separator className="kv-separator" />
        <Panel id="centre" minSize={`${PANE_LIMITS.centre.min}%`} defaultSize={`${start.centre}%`}>
          <main className="kv-centre">{centre}</main>
        </Panel>
        <Separator className="kv-separator" />
        <Panel id="inspector" panelRef={inspectorRef} collapsible collapsedSize="0%" minSize={`${PANE_LIMITS.inspector.min}%`} maxSize={`${PANE_LIMITS.inspector.max}%`} defaultSize={`${start.inspector}%`}>
          {!collapsed.right && inspector}
        </Panel>
      </Group>
      {(sheet.left || sheet.right) && <div className="kv-sheet-backdrop" onClick={() => ws.setSheet({ left: false, right: false })} />}
      {sheet.left && (
        <div className="kv-sheet kv-sheet-left" role="dialog" aria-label={t("common:sheet.sidebar")} style={{ width: SHEET_WIDTH_PX.left }}>
          {sidebar}
        </div>
      )}
      {sheet.right && (
        <div className="kv-sheet kv-sheet-right" role="dialog" aria-label={t("common:sheet.questionDetail")} style={{ width: SHEET_WIDTH_PX.right }}>
          <button type="button" className="kv-sheet-close" aria-label={t("common:action.close")} onClick={() => ws.setSheet({ right: false })}>
            ×
          </button>
          {inspector}
        </div>
      )}
      {bottomShown && (
        <footer className="kv-bottombar">
          {!hiddenModules.has("libraryStats") && (
            <span className="kv-bottom-stats">{t("common:bottomBar.content.libraryStats", { total: s.libraryTotal ?? state.questionCount, shown: listShown ? (listed ?? 0) : (counts.all ?? state.questionCount) })}</span>
          )}
          {selected && !hiddenModules.has("selectedQuestion") && <span className="kv-bottom-selected">{t("common:bottomBar.content.selectedQuestionNoOrdinal", { id: selected })}</span>}
          {unreadErrors > 0 && (
            <span className="kv-bottom-errors" role="status" aria-label={t("errors:ui.statusNotificationsLabel")}>
              {t("errors:ui.notificationsCount", { count: unreadErrors })}
            </span>
          )}
          {!hiddenModules.has("statusBadges") && (
            <>
              <span className="kv-bottom-mcp">{serverText("MCP", servers?.mcp, t)}</span>
              <span className="kv-bottom-rest">{serverText("REST API", servers?.rest, t)}</span>
            </>
          )}
          {shell && <LibraryChat path={path} subject={subject} onOpenQuestion={openFromChat} />}
          {shell && <HelpMenu invoke={invoke} onOpenSettings={props.onOpenSettings} />}
        </footer>
      )}
      {shell && <WhiteboardHost invoke={invoke} />}
      <ComposerHost libPath={path} subject={typeof subject === "string" ? subject : null} />
      {menu && (
        <ul className="kv-context-menu" role="menu" style={{ left: menu.x, top: menu.y }} onClick={(e) => e.stopPropagation()}>
          {contextMenuEntries(readContextMenu(store)).map((entry, i) =>
            entry.kind === "separator" ? (
              <li key={`s${i}`} role="separator" className="kv-menu-separator" />
            ) : (
              <li key={entry.action} role="menuitem" data-action={entry.action} onClick={() => onMenuAction(entry.action)}>
                {entry.label}
              </li>
            ),
          )}
        </ul>
      )}
      {questionMenu && (
        <QuestionMenu
          questionId={questionMenu.id}
          x={questionMenu.x}
          y={questionMenu.y}
          invoke={invoke}
          basket={basket}
          card={() => document.querySelector<HTMLElement>(`.kv-results .kv-stem[data-qid="${CSS.escape(questionMenu.id)}"]`)}
          onClose={() => ws.setQuestionMenu(null)}
          onAddToFolder={() => ws.setFolderPicker(questionMenu.id)}
          trashed={trash.includes(questionMenu.id)}
          onToggleTrash={() => onTrash(questionMenu.id)}
          onEdit={shell ? () => editorHost.launcher.openEditor(questionMenu.id) : undefined}
          onWhiteboard={() => openWhiteboard(questionMenu.id)}
        />
      )}
      {folderPicker && (
        <DetailFolderPicker
          libPath={path}
          questionId={folderPicker}
          invoke={invoke}
          onSaved={(tree) => ws.folderPickerSaved(tree)}
          onClose={() => ws.setFolderPicker(null)}
        />
      )}
      {editorHost.overlay}
      {imports.overlay}
      {shell && reviewRun && <ReviewRun libPath={path} items={reviewRun.items} startId={reviewRun.startId} onClose={() => ws.setReviewRun(null)} />}
      {importDialogs.overlay}
    </div>
    </QuestionTextProvider></AiProvider>
    </EditorLauncherContext.Provider>
  );
}
