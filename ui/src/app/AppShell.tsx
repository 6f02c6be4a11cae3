// The application shell: inside the window shell, the start screen until a library is loaded,
// then the main layout with the update provider and the error overlays; outside it (a plain
// browser) the main layout on the built-in sample library. It also owns what lives for the
// whole page: the library controller, the global shortcuts, the Escape layers and the
// first-run notification step.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ErrorOverlays } from "../i18n/ErrorOverlays";
import { errorDetail } from "../i18n/errorText";
import { NotificationCenter } from "../i18n/notificationCenter";
import { reportError } from "../i18n/reportError";
import { captureTelemetry, invokeCommand, isShell, listenAuthenticated, notifications, openNotificationSettings, scanLibrary } from "../shared/backend";
import { applyCardFont, readCardFont } from "../shared/cardFont";
import { DEMO_LIBRARY_PATH, DEMO_QUESTIONS } from "./demo";
import { escapeLayers } from "../shared/escape";
import { LibraryController, type LibraryState } from "../frame/library";
import { runFirstRunStep } from "../shared/notifications";
import { listenShortcuts, readKeymap, type ShortcutAction } from "./shortcuts";
import { SettingsDialog } from "./settings/SettingsDialog";
import { markReady } from "./startup";
import { KEYS, pageStorage, readJson, writeJson } from "../shared/storage";
import { useToasts } from "../shared/toasts";
import { UpdateProvider, useUpdate } from "./updateProvider";
import { CrashBanner } from "../frame/CrashBanner";
import { StartScreen } from "../frame/LibraryDialogs";
import { Workspace } from "../frame/Workspace";
import { BasketDrawer } from "../browser/BasketDrawer";
import { openComposer } from "../composer/composerStore";
import { useBasket } from "../browser/basket";
import { openWhiteboard } from "../browser/whiteboard/whiteboard";

export type QuestionView = "list" | "card" | "waterfall" | "compact";
const VIEWS: readonly QuestionView[] = ["list", "card", "waterfall", "compact"];
const VIEW_OF: Partial<Record<ShortcutAction, QuestionView>> = {
  viewList: "list",
  viewCard: "card",
  viewWaterfall: "waterfall",
  viewCompact: "compact",
};
const VIEW_LABEL: Record<QuestionView, string> = {
  list: "common:toolbar.viewList",
  card: "common:toolbar.viewGrid",
  waterfall: "common:toolbar.viewWaterfall",
  compact: "common:toolbar.viewCompact",
};

interface MigrateProgress {
  status?: string;
  questionsMigrated?: number;
  warnings?: unknown[];
  warningsTruncated?: number;
  oldPath?: string;
  newPath?: string;
  error?: unknown;
}

function logWarn(message: string, fields: Record<string, unknown>) {
  console.warn(`[app] ${message}`, fields);
  if (isShell()) invokeCommand("log", { level: "warn", message, fields }).catch(() => undefined);
}

/** The error notification centre of this page life. */
export const errorCentre = new NotificationCenter();

/** Shows an error the way its kind asks for and files it in the page's centre. */
export function useReportError(): (error: unknown, onRetry?: () => void) => void {
  const { i18n } = useTranslation();
  const toasts = useToasts();
  return useCallback(
    (error: unknown, onRetry?: () => void) => reportError({ i18n, centre: errorCentre, toast: toasts.push }, error, onRetry),
    [i18n, toasts],
  );
}

export function AppShell() {
  const { t } = useTranslation();
  const toasts = useToasts();
  const shell = isShell();
  const store = pageStorage();
  const tr = useRef(t);
  tr.current = t;
  const [library] = useState(
    () =>
      new LibraryController({
        store,
        shell,
        invoke: invokeCommand,
        scan: scanLibrary,
        capture: captureTelemetry,
        scanFailedToast: (detail) => toasts.push({ level: "error", text: tr.current("library:emptyState.scanFailed", { error: detail }) }),
        warn: logWarn,
      }),
  );
  const lib = useSyncExternalStore(library.subscribe, library.state, library.state);
  const [permissionBanner, setPermissionBanner] = useState(false);
  const started = useRef(false);

  useEffect(() => {
    // Once per page life, whatever re-renders or re-mounts.
    if (started.current) return;
    started.current = true;
    applyCardFont(document.documentElement, readCardFont(store));
    if (!shell) {
      library.loadDemo(DEMO_LIBRARY_PATH, DEMO_QUESTIONS.length);
      markReady();
      return;
    }
    void library.start().finally(markReady);
    void runFirstRunStep(store, notifications, {
      title: tr.current("settings:notifications.firstRun.title"),
      body: tr.current("settings:notifications.firstRun.body"),
    }).then(setPermissionBanner);
  }, [shell, library, store]);

  // A library that moved to a new path takes its history entry and per-library state along.
  useEffect(() => {
    if (!shell) return;
    let live = true;
    let off: (() => void) | undefined;
    listenAuthenticated<MigrateProgress>("library://migrate-progress", (p) => {
      const text = tr.current;
      if (p.status === "started") toasts.push({ level: "info", text: text("library:migrateStarted") });
      else if (p.status === "failed") toasts.push({ level: "error", text: text("library:migrateFailed", { error: errorDetail(p.error) }) });
      else if (p.status === "completed") {
        const warnings = (Array.isArray(p.warnings) ? p.warnings.length : 0) + (p.warningsTruncated ?? 0);
        toasts.push(
          warnings > 0
            ? { level: "warning", text: text("library:migrateCompletedWithWarnings", { count: warnings }) }
            : { level: "success", text: text("library:migrateCompleted", { count: p.questionsMigrated ?? 0 }) },
        );
        if (p.oldPath && p.newPath) library.moved(p.oldPath, p.newPath);
      }
    }).then(
      (o) => (live ? (off = o) : o()),
      (e: unknown) => logWarn("migrate-progress listener failed", { error: errorDetail(e) }),
    );
    return () => {
      live = false;
      off?.();
    };
  }, [shell, library, toasts]);

  const banner = permissionBanner && (
    <div className="kv-banner" role="status">
      <strong>{t("settings:notifications.permissionBanner.title")}</strong>
      <span>{t("settings:notifications.permissionBanner.description")}</span>
      <button
        type="button"
        onClick={() =>
          openNotificationSettings().catch((e: unknown) =>
            toasts.push({ level: "error", text: t("settings:notifications.permissionBanner.openFailed", { error: errorDetail(e) }) }),
          )
        }
      >
        {t("settings:notifications.permissionBanner.action")}
      </button>
      <button type="button" onClick={() => setPermissionBanner(false)}>
        {t("settings:notifications.permissionBanner.dismiss")}
      </button>
    </div>
  );

  if (shell && !lib.loaded) {
    return (
      <>
        {banner}
        <StartScreen library={library} state={lib} />
      </>
    );
  }
  return (
    <UpdateProvider>
      {banner}
      <FrameCrash onBackToStart={() => shell && library.close()}>
        <MainLayout library={library} state={lib} />
      </FrameCrash>
      <Overlays />
    </UpdateProvider>
  );
}

function FrameCrash({ onBackToStart, children }: { onBackToStart: () => void; children: ReactNode }) {
  const { appVersion } = useUpdate();
  return (
    <CrashBanner version={appVersion ?? ""} onBackToStart={onBackToStart}>
      {children}
    </CrashBanner>
  );
}

function Overlays() {
  const { i18n } = useTranslation();
  const { appVersion } = useUpdate();
  return <ErrorOverlays i18n={i18n} centre={errorCentre} version={appVersion ?? ""} userAgent={navigator.userAgent} />;
}

function readView(): QuestionView {
  return readJson(pageStorage(), KEYS.view, "list" as QuestionView, (v): v is QuestionView => VIEWS.includes(v as QuestionView));
}

function MainLayout({ library, state }: { library: LibraryController; state: LibraryState }) {
  const { t } = useTranslation();
  const shell = isShell();
  const [view, setViewState] = useState<QuestionView>(readView);
  const [panel, setPanel] = useState<"basket" | "settings" | null>(null);
  const search = useRef<HTMLInputElement>(null);
  const basket = useBasket(state.path ?? "");
  // The drawer belongs to one library's basket.
  useEffect(() => setPanel((p) => (p === "basket" ? null : p)), [state.path]);
  const setView = useCallback((v: QuestionView) => {
    setViewState(v);
    writeJson(pageStorage(), KEYS.view, v);
  }, []);
  useEffect(() => {
    // Read at each press: the settings may have changed the bindings since.
    return listenShortcuts(window, () => readKeymap(pageStorage()), (action) => {
      const v = VIEW_OF[action];
      if (v) setView(v);
      else if (action === "focusSearch") search.current?.focus();
      else if (action === "toggleBasket") setPanel((p) => (p === "basket" ? null : "basket"));
      else if (action === "openSettings") setPanel("settings");
    });
  }, [setView]);
  useEffect(() => escapeLayers.listen(window), []);
  // Clearing the selected question is the base layer: Escape does it only when nothing else is open.
  useEffect(
    () => (state.browse.selectedQuestion ? escapeLayers.register(() => library.setBrowse({ selectedQuestion: null }), { base: true }) : undefined),
    [state.browse.selectedQuestion, library],
  );
  useEffect(() => (panel ? escapeLayers.register(() => setPanel(null)) : undefined), [panel]);

  const q = state.browse.query.trim();
  const questions = shell ? [] : DEMO_QUESTIONS.filter((x) => !q || x.stem.includes(q) || x.type.includes(q));
  return (
    <div className="kv-main">
      <Workspace
        library={library}
        state={state}
        view={view}
        setView={setView}
        onOpenSettings={() => setPanel("settings")}
        errors={errorCentre}
        toolbarExtra={
          <>
            <input
              ref={search}
              type="search"
              value={state.browse.searchText}
              placeholder={t("common:toolbar.searchPlaceholder")}
              onChange={(e) => library.setSearchText(e.target.value)}
            />
            {VIEWS.map((v) => (
              <button key={v} type="button" aria-pressed={view === v} onClick={() => setView(v)}>
                {t(VIEW_LABEL[v])}
              </button>
            ))}
            <button type="button" aria-pressed={panel === "basket"} onClick={() => setPanel((p) => (p === "basket" ? null : "basket"))}>
              {t("common:toolbar.basket")}
              <span className="kv-basket-badge">{basket.ids.length}</span>
            </button>
          </>
        }
        demoCentre={
          <>
            <p className="kv-demo-note">{t("editor:editorView.browserDemoNote")}</p>
            <ul className={`kv-questions kv-view-${view}`}>
              {questions.map((x) => (
                <li key={x.id} aria-selected={state.browse.selectedQuestion === x.id} onClick={() => library.setBrowse({ selectedQuestion: x.id })}>
                  <span className="kv-q-type">{x.type}</span> {x.stem}
                </li>
              ))}
            </ul>
          </>
        }
      />
      {panel === "basket" && <BasketDrawer libPath={state.path ?? ""} invoke={invokeCommand} basket={basket} onClose={() => setPanel(null)} onWhiteboard={shell ? openWhiteboard : undefined} onCompose={(ids) => { setPanel(null); openComposer(ids, state.path ?? ""); }} />}
      {panel === "settings" && <SettingsDialog invoke={shell ? invokeCommand : null} libPath={shell ? state.path ?? null : null} onClose={() => setPanel(null)} onRebuilt={(report) => library.rebuilt(report)} />}
    </div>
  );
}
