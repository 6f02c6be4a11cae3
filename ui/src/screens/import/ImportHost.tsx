// The file import of the workspace: the import menu's "pick files", files dropped anywhere on
// the window (a full-window hint while they are dragged over it), the question before a large
// AI import, the Excel wizards of the dropped workbooks and the progress chips. The workspace
// renders the overlay and hands `pickFiles` to the import menu.
//
//   const imports = useImportHost({ invoke, libPath, shell });
//   <ImportMenu onPickFiles={imports.pickFiles} />  …  {imports.overlay}
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { currentAiChoice } from "../../ai/modelChoice";
import { notifications, openDialog } from "../../shared/backend";
import { escapeLayers } from "../../shared/escape";
import { notifyScene } from "../../shared/notifications";
import { pageStorage } from "../../shared/storage";
import { useToasts } from "../../shared/toasts";
import { ListenerScope, listenDragDrop } from "../../ipc/events";
import { errorDetail } from "../../i18n/errorText";
import { ExcelWizard } from "./ExcelWizard";
import { notifyInboxChanged } from "./inboxEvents";
import { ProgressChips } from "./ProgressChips";
import "./import.css";
import { PICKABLE_EXTENSIONS, routeFiles, stagedNotice, type WindowQuestion } from "./routing";
import type { Invoke } from "../../ipc/commands";

interface Asking {
  question: WindowQuestion;
  answer: (yes: boolean) => void;
}

function WindowConfirm({ asking }: { asking: Asking }) {
  const { t } = useTranslation();
  useEffect(() => escapeLayers.register(() => asking.answer(false)), [asking]);
  const { question } = asking;
  return (
    <div className="kv-modal kv-window-confirm" role="alertdialog" aria-label={t("import:dropzone.windowConfirm.title")}>
      <h2>{t("import:dropzone.windowConfirm.title")}</h2>
      <p>{t("import:dropzone.windowConfirm.description", { count: question.files })}</p>
      <p className="kv-window-estimate">{t("import:dropzone.windowConfirm.estimate", { windows: question.windows, tokens: question.tokens })}</p>
      <div className="kv-modal-actions">
        <button type="button" className="kv-window-cancel" onClick={() => asking.answer(false)}>
          {t("import:dropzone.windowConfirm.cancel")}
        </button>
        <button type="button" className="kv-window-go" onClick={() => asking.answer(true)}>
          {t("import:dropzone.windowConfirm.confirm")}
        </button>
      </div>
    </div>
  );
}

export function useImportHost(o: { invoke: Invoke; libPath: string; shell: boolean }): { pickFiles: () => void; overlay: ReactNode } {
  const { invoke, libPath, shell } = o;
  const { t, i18n } = useTranslation();
  const toasts = useToasts();
  const [dragging, setDragging] = useState(false);
  const [asking, setAskingState] = useState<Asking | null>(null);
  const askingRef = useRef<Asking | null>(null);
  const setAsking = (a: Asking | null) => {
    askingRef.current = a;
    setAskingState(a);
  };
  const [workbooks, setWorkbooks] = useState<{ path: string; libPath: string; key: number }[]>([]);
  const nextKey = useRef(1);
  const tr = useRef(t);
  tr.current = t;

  const announce = useCallback((lib: string, candidates: { confidence?: unknown }[]) => {
    if (candidates.length > 0) void notifyScene(pageStorage(), notifications, "import", stagedNotice(tr.current, candidates));
    notifyInboxChanged(lib);
  }, []);

  const route = useCallback(
    (paths: string[]) => {
      if (paths.length === 0) return;
      if (!libPath) {
        toasts.push({ level: "warning", text: tr.current("import:dropzone.needLibraryHint") });
        return;
      }
      const lib = libPath;
      void routeFiles(paths, {
        invoke,
        libPath: lib,
        t: (key, values) => tr.current(key, values),
        i18n,
        toast: (m) => toasts.push(m),
        warn: (m) => console.warn(m),
        aiChoice: () => currentAiChoice(lib),
        confirmWindows: (question) =>
          new Promise<boolean>((resolve) =>
            setAsking({
              question,
              answer: (yes) => {
                setAsking(null);
                resolve(yes);
              },
            }),
          ),
        openExcel: (path) => setWorkbooks((w) => [...w, { path, libPath: lib, key: nextKey.current++ }]),
        notify: (n) => void notifyScene(pageStorage(), notifications, "import", n),
        inboxChanged: () => notifyInboxChanged(lib),
      }).catch((e: unknown) => toasts.push({ level: "error", text: tr.current("import:dropzone.importFailed", { error: errorDetail(e) }) }));
    },
    [invoke, libPath, toasts, i18n],
  );
  const routeRef = useRef(route);
  routeRef.current = route;

  // Another library: the open wizards and the pending question belonged to the old one.
  useEffect(() => {
    setWorkbooks((w) => w.filter((x) => x.libPath === libPath));
    askingRef.current?.answer(false);
  }, [libPath]);

  useEffect(() => {
    if (!shell) return;
    const scope = new ListenerScope();
    scope.add(
      listenDragDrop((e) => {
        if (e.type === "enter" || e.type === "over") setDragging(true);
        else if (e.type === "leave") setDragging(false);
        else {
          setDragging(false);
          routeRef.current(e.paths);
        }
      }),
      (error) => console.warn("[import] drag-and-drop listener failed", error),
    );
    return () => scope.close();
  }, [shell]);

  // Outside the window shell the browser would open a dropped file in place of the page.
  useEffect(() => {
    if (shell) return;
    const carriesFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");
    const over = (e: DragEvent) => carriesFiles(e) && e.preventDefault();
    const drop = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      toasts.push({ level: "warning", text: tr.current("import:dropzone.desktopOnlyImport") });
    };
    window.addEventListener("dragover", over);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragover", over);
      window.removeEventListener("drop", drop);
    };
  }, [shell, toasts]);

  const pickFiles = useCallback(() => {
    openDialog({
      multiple: true,
      title: tr.current("import:dropzone.pickFilesTitle"),
      filters: [{ name: tr.current("import:dropzone.fileFilterName"), extensions: [...PICKABLE_EXTENSIONS] }],
    }).then(
      (chosen) => routeRef.current(Array.isArray(chosen) ? chosen : typeof chosen === "string" && chosen !== "" ? [chosen] : []),
      (e: unknown) => toasts.push({ level: "error", text: tr.current("import:dropzone.importFailed", { error: errorDetail(e) }) }),
    );
  }, [toasts]);

  const wizard = workbooks[0];
  const overlay = (
    <>
      {dragging && (
        <div className="kv-drop-overlay" aria-hidden="true">
          <div className="kv-drop-hint">
            <strong>{t("import:dropzone.hintTitle")}</strong>
            <span>{t("import:dropzone.hintSubtitle")}</span>
          </div>
        </div>
      )}
      {wizard && (
        <ExcelWizard
          key={wizard.key}
          path={wizard.path}
          libPath={wizard.libPath}
          invoke={invoke}
          onClose={() => setWorkbooks((w) => w.filter((x) => x.key !== wizard.key))}
          onStaged={(c) => announce(wizard.libPath, c)}
        />
      )}
      {/* Above a wizard of the same drop. */}
      {asking && <WindowConfirm asking={asking} />}
      {shell && <ProgressChips libPath={libPath} />}
    </>
  );
  return { pickFiles, overlay };
}
