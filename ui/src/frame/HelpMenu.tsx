// The bottom bar's help menu: help documents and feedback (the help page), the privacy policy,
// and the preferences. While the back end has no way to open those pages, their items say so.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useToasts } from "../shared/toasts";
import { errorDetail } from "../i18n/errorText";
import { isAbsent } from "./workspace";
import type { Invoke } from "../ipc/commands";

const DOC_COMMAND = "open_doc_url";
export const DOC_UNAVAILABLE = "不可用";

type Item = { key: string; action: "help" | "privacy" } | { key: string; action: "preferences" };
const ITEMS: Item[] = [
  { key: "common:helpMenu.helpDocs", action: "help" },
  { key: "common:helpMenu.feedback", action: "help" },
  { key: "common:helpMenu.privacyPolicy", action: "privacy" },
  { key: "common:helpMenu.preferences", action: "preferences" },
];

export function HelpMenu({ invoke, onOpenSettings }: { invoke: Invoke; onOpenSettings?: () => void }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const [open, setOpen] = useState(false);
  const [docsAbsent, setDocsAbsent] = useState(false);

  const choose = (item: Item) => {
    setOpen(false);
    if (item.action === "preferences") {
      onOpenSettings?.();
      return;
    }
    invoke(DOC_COMMAND, { action: item.action }).catch((e: unknown) => {
      if (isAbsent(e, DOC_COMMAND)) setDocsAbsent(true);
      else toasts.push({ level: "error", text: errorDetail(e) });
    });
  };

  return (
    <span className="kv-help">
      <button type="button" className="kv-help-trigger" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {t("common:helpMenu.trigger")}
      </button>
      {open && (
        <ul className="kv-help-menu" role="menu">
          {ITEMS.map((item) => {
            const absent = docsAbsent && item.action !== "preferences";
            const disabled = absent || (item.action === "preferences" && !onOpenSettings);
            return (
              <li key={item.key}>
                <button type="button" role="menuitem" data-help={item.key.split(".").pop()} disabled={disabled} title={absent ? DOC_UNAVAILABLE : undefined} onClick={() => choose(item)}>
                  {t(item.key)}
                  {absent && <span className="kv-unavailable"> {DOC_UNAVAILABLE}</span>}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </span>
  );
}
