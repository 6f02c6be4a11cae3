// The start screen (no library loaded), the create-library dialog with its merge question, and
// the library switcher of the toolbar with the history.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorDetail } from "../i18n/errorText";
import { invokeCommand, openDialog, saveDialog } from "../shared/backend";
import { useToasts } from "../shared/toasts";
import { CloudSyncSection } from "../sync/CloudSyncSection";
import type { LibraryController, LibraryState } from "./library";
import { createLibrary, historyEntries } from "./workspace";

export const OPEN_LIBRARY = "library:emptyState.openLibrary";
export const CREATE_LIBRARY = "library:emptyState.createLibrary";
export const OPEN_OTHER = "library:switcher.openOther";
export const CREATE_OTHER = "library:switcher.createNew";
export const EDIT_INFO = "library:switcher.editInfo";
export const GONE = "library:switcher.invalidated";
export const EXPORT_WHOLE = "library:metaDialog.exportLibrary";
const FOLDER_TITLE = "选择题库文件夹";
const PACK_EXTENSION = "kvpack";

/** The pack's suggested file name: the library's name with what file systems refuse replaced. */
export function packFileName(name: string): string {
  const safe = name.replace(/[\\/:*?"<>|\u0000-\u001f]/g, "_").trim();
  return `${safe || "library"}.${PACK_EXTENSION}`;
}

async function chooseFolder(title: string): Promise<string | null> {
  const chosen = await openDialog({ directory: true, multiple: false, title }).catch(() => null);
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  return typeof path === "string" && path !== "" ? path : null;
}

export async function chooseAndOpen(library: LibraryController): Promise<void> {
  const path = await chooseFolder(FOLDER_TITLE);
  if (path) await library.open(path);
}

/** A question inside the page, answered by one of two buttons. */
export function ConfirmBox({ text, onAnswer }: { text: string; onAnswer: (yes: boolean) => void }) {
  const { t } = useTranslation();
  return (
    <div className="kv-modal" role="alertdialog" aria-label={text}>
      <p>{text}</p>
      <div className="kv-modal-actions">
        <button type="button" className="kv-confirm-no" onClick={() => onAnswer(false)}>
          {t("library:createDialog.cancel")}
        </button>
        <button type="button" className="kv-confirm-yes" onClick={() => onAnswer(true)}>
          {t("common:action.confirm")}
        </button>
      </div>
    </div>
  );
}

export function CreateLibraryDialog({ library, onClose }: { library: LibraryController; onClose: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState("");
  const [location, setLocation] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState<((yes: boolean) => void) | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const submit = async () => {
    setBusy(true);
    setError(null);
    const outcome = await createLibrary(invokeCommand, { location: location.trim(), name: name.trim() }, () =>
      new Promise<boolean>((resolve) => setAsking(() => (yes: boolean) => {
        setAsking(null);
        resolve(yes);
      })),
    );
    if (!live.current) return;
    setBusy(false);
    if (outcome.kind === "failed") setError(errorDetail(outcome.error));
    if (outcome.kind !== "created") return;
    onClose();
    await library.open(outcome.path);
  };

  return (
    <div className="kv-modal kv-create-dialog" role="dialog" aria-label={t("library:createDialog.title")}>
      <h2>{t("library:createDialog.title")}</h2>
      <p>{t("library:createDialog.description")}</p>
      <label>
        {t("library:createDialog.name")}
        <input name="name" value={name} placeholder={t("library:createDialog.namePlaceholder")} onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        {t("library:createDialog.location")}
        <input name="location" value={location} placeholder={t("library:createDialog.notSelected")} onChange={(e) => setLocation(e.target.value)} />
      </label>
      <button
        type="button"
        onClick={() => void chooseFolder(t("library:createDialog.pickFolderTitle")).then((p) => p && live.current && setLocation(p))}
      >
        {t(location ? "library:createDialog.changeLocation" : "library:createDialog.chooseLocation")}
      </button>
      {error !== null && <p className="kv-dialog-error">{error}</p>}
      <div className="kv-modal-actions">
        <button type="button" onClick={onClose}>
          {t("library:createDialog.cancel")}
        </button>
        <button type="button" className="kv-create-submit" disabled={busy || !name.trim() || !location.trim()} onClick={() => void submit()}>
          {t(busy ? "library:createDialog.creating" : "library:createDialog.create")}
        </button>
      </div>
      {asking && <ConfirmBox text={t("library:createDialog.mergeConfirm")} onAnswer={asking} />}
    </div>
  );
}

/** The current library's name and location, the name's change, and the export of the whole library as a pack. */
export function LibraryMetaDialog({ library, path, name: initial, onClose, onSynced }: { library: LibraryController; path: string; name: string; onClose: () => void; onSynced?: () => void }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const [name, setName] = useState(initial);
  const [busy, setBusy] = useState<"save" | "export" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const save = async () => {
    setBusy("save");
    setError(null);
    try {
      await invokeCommand("update_library_meta", { path, name: name.trim() });
      library.refresh();
      if (live.current) onClose();
    } catch (e) {
      if (live.current) setError(errorDetail(e));
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const exportAll = async () => {
    setError(null);
    const outPath = await saveDialog({ defaultPath: packFileName(name.trim() || initial), filters: [{ name: t("library:metaDialog.packFilterName"), extensions: [PACK_EXTENSION] }] }).catch(
      (e: unknown) => {
        if (live.current) setError(errorDetail(e));
        return null;
      },
    );
    if (!outPath || !live.current) return;
    setBusy("export");
    try {
      const reply = await invokeCommand("export_library", { library: path, questionIds: null, outPath });
      const written = typeof reply?.out_path === "string" ? reply.out_path : outPath;
      toasts.push({ level: "success", text: t("library:metaDialog.exportSuccess", { path: written }) });
    } catch (e) {
      if (live.current) setError(errorDetail(e));
    } finally {
      if (live.current) setBusy(null);
    }
  };

  return (
    <div className="kv-modal kv-meta-dialog" role="dialog" aria-label={t("library:metaDialog.title")}>
      <h2>{t("library:metaDialog.title")}</h2>
      <p>{t("library:metaDialog.description")}</p>
      <label>
        {t("library:metaDialog.name")}
        <input name="name" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <div className="kv-meta-location">
        {t("library:metaDialog.location")} <span className="kv-meta-path">{path}</span>
      </div>
      <button type="button" className="kv-meta-export" disabled={busy !== null} onClick={() => void exportAll()}>
        {t(EXPORT_WHOLE)}
      </button>
      <CloudSyncSection invoke={invokeCommand} libraryPath={path} onSynced={onSynced} />
      {error !== null && <p className="kv-dialog-error">{error}</p>}
      <div className="kv-modal-actions">
        <button type="button" onClick={onClose}>
          {t("library:metaDialog.cancel")}
        </button>
        <button type="button" className="kv-meta-save" disabled={busy !== null || !name.trim() || name.trim() === initial} onClick={() => void save()}>
          {t(busy === "save" ? "library:metaDialog.saving" : "library:metaDialog.save")}
        </button>
      </div>
    </div>
  );
}

export function StartScreen({ library, state }: { library: LibraryController; state: LibraryState }) {
  const { t } = useTranslation();
  const [creating, setCreating] = useState(false);
  const last = state.history[0];
  return (
    <main className="kv-start">
      <img src="/icon.svg" alt="" width={96} height={96} />
      <h1>Kovrin</h1>
      <p>{t("library:emptyState.guide")}</p>
      <div className="kv-start-actions">
        <button type="button" className="kv-start-open" disabled={state.busy} onClick={() => void chooseAndOpen(library)}>
          {t(OPEN_LIBRARY)}
        </button>
        <button type="button" className="kv-start-create" disabled={state.busy} onClick={() => setCreating(true)}>
          {t(CREATE_LIBRARY)}
        </button>
      </div>
      {last && <p className="kv-start-last">{t("library:emptyState.lastPath", { path: last })}</p>}
      {state.error && <p className="kv-start-error">{state.error}</p>}
      {creating && <CreateLibraryDialog library={library} onClose={() => setCreating(false)} />}
    </main>
  );
}

export function LibrarySwitcher({ library, state, onSynced }: { library: LibraryController; state: LibraryState; onSynced?: () => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState(false);
  const entries = historyEntries(state.history, state.libraries);
  const current = entries.find((e) => e.path === state.path);
  return (
    <div className="kv-switcher">
      <button type="button" className="kv-switcher-trigger" title={t("library:switcher.tooltipHint")} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {current?.name ?? state.path ?? t("library:switcher.noLibrary")}
      </button>
      {open && (
        <div className="kv-switcher-menu" role="menu">
          <div className="kv-switcher-section">{t("library:switcher.currentLibrary")}</div>
          <div className="kv-switcher-current">{state.path}</div>
          <button
            type="button"
            role="menuitem"
            className="kv-edit-info"
            disabled={!state.path}
            onClick={() => {
              setOpen(false);
              setEditing(true);
            }}
          >
            {t(EDIT_INFO)}
          </button>
          <div className="kv-switcher-section">{t("library:switcher.history")}</div>
          <ul className="kv-switcher-history">
            {entries
              .filter((e) => e.path !== state.path)
              .map((e) => (
                <li key={e.path} data-path={e.path} className={e.gone ? "kv-gone" : undefined}>
                  <button
                    type="button"
                    role="menuitem"
                    disabled={e.gone}
                    title={e.path}
                    onClick={() => {
                      setOpen(false);
                      void library.open(e.path);
                    }}
                  >
                    {e.name}
                  </button>
                  {e.gone && <span className="kv-gone-mark">{t(GONE)}</span>}
                  {e.gone && (
                    <button type="button" className="kv-forget" aria-label={t("library:switcher.removeFromHistory")} onClick={() => library.forget(e.path)}>
                      ×
                    </button>
                  )}
                </li>
              ))}
          </ul>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              void chooseAndOpen(library);
            }}
          >
            {t(OPEN_OTHER)}
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              setCreating(true);
            }}
          >
            {t(CREATE_OTHER)}
          </button>
        </div>
      )}
      {creating && <CreateLibraryDialog library={library} onClose={() => setCreating(false)} />}
      {editing && state.path && <LibraryMetaDialog library={library} path={state.path} name={current?.name ?? ""} onClose={() => setEditing(false)} onSynced={onSynced} />}
    </div>
  );
}
