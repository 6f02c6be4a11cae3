// The toolbar's import menu. Its entries lead to the import screens (new question, files, web
// address, protocol text, question pack); until a screen exists its entry is disabled and the
// menu says why, and in a plain browser every entry needs the desktop program.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { escapeLayers } from "../shared/escape";

export const IMPORT_ENTRIES = [
  { id: "new-question", label: "editor:createQuestion.title" },
  { id: "pick-files", label: "import:dropzone.pickFiles" },
  { id: "paste-url", label: "import:dropzone.pasteUrl" },
  { id: "protocol", label: "协议代码录题" },
  { id: "pack", label: "import:dropzone.importPack" },
] as const;

/** Why an entry is disabled while its screen is not part of this build. */
export const SCREEN_PENDING = "该导入界面尚未提供";

export type ImportEntryId = (typeof IMPORT_ENTRIES)[number]["id"];

export function ImportMenu({ shell, onNewQuestion, actions = {} }: { shell: boolean; onNewQuestion?: () => void; actions?: Partial<Record<ImportEntryId, () => void>> }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  useEffect(() => (open ? escapeLayers.register(() => setOpen(false)) : undefined), [open]);
  useEffect(() => {
    if (!open) return;
    const close = (e: Event) => {
      if (!(e.target instanceof Element && e.target.closest(".kv-import"))) setOpen(false);
    };
    window.addEventListener("mousedown", close, true);
    return () => window.removeEventListener("mousedown", close, true);
  }, [open]);
  const reason = shell ? SCREEN_PENDING : t("import:dropzone.desktopOnlyHint");
  return (
    <span className="kv-import">
      <button type="button" className="kv-import-trigger" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {t("SharedTerms:import")}
      </button>
      {open && (
        <div className="kv-import-menu" role="menu">
          {IMPORT_ENTRIES.map((e) => {
            const action = !shell ? undefined : e.id === "new-question" ? onNewQuestion : actions[e.id];
            return (
              <button
                key={e.id}
                type="button"
                role="menuitem"
                data-import={e.id}
                disabled={!action}
                title={action ? undefined : reason}
                onClick={() => {
                  setOpen(false);
                  action?.();
                }}
              >
                {e.label.includes(":") ? t(e.label) : e.label}
              </button>
            );
          })}
          {IMPORT_ENTRIES.some((e) => !(shell && (e.id === "new-question" ? onNewQuestion : actions[e.id]))) && <p className="kv-import-reason">{reason}</p>}
        </div>
      )}
    </span>
  );
}
