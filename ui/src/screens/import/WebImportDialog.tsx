// The web-address import: one address field (Enter submits), the fetch and extraction by the
// back end with the library's AI choice, and the staged toast; the dialog stays open with the
// address when the fetch fails or finds nothing.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { currentAiChoice, type AiChoice } from "../../ai/modelChoice";
import { escapeLayers } from "../../shared/escape";
import { useToasts } from "../../shared/toasts";
import { errorDetail, errorText } from "../../i18n/errorText";
import { announceStaged } from "./staged";
import "./import.css";
import type { Invoke } from "../../ipc/commands";


export interface WebImportDialogProps {
  libPath: string;
  invoke: Invoke;
  onClose(): void;
  /** The AI choice; the library's by default. */
  aiChoice?: (libPath: string) => Promise<AiChoice | null>;
}

export function WebImportDialog({ libPath, invoke, onClose, aiChoice = currentAiChoice }: WebImportDialogProps) {
  const { t, i18n } = useTranslation();
  const toasts = useToasts();
  const [url, setUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  const busyRef = useRef(busy);
  busyRef.current = busy;
  useEffect(() => escapeLayers.register(() => !busyRef.current && onClose()), [onClose]);

  const submit = async () => {
    const address = url.trim();
    if (address === "" || busy) return;
    setBusy(true);
    let choice: AiChoice | null = null;
    try {
      choice = await aiChoice(libPath);
    } catch (e) {
      // The page is still fetched, only without AI.
      toasts.push({ level: "warning", text: t("import:dropzone.webAiContextResolveFailed", { error: errorDetail(e) }) });
    }
    try {
      const reply = await invoke("import_web_fetch", { libPath, url: address, aiProvider: choice?.provider ?? null, aiModel: choice?.model ?? null, aiApiKey: null });
      if (!live.current) return;
      const candidates = Array.isArray(reply) ? reply : [];
      if (candidates.length === 0) {
        toasts.push({ level: "warning", text: t("import:dropzone.urlNoResult") });
        return;
      }
      announceStaged(libPath, candidates, t, toasts);
      onClose();
    } catch (e) {
      if (live.current) toasts.push({ level: "error", text: t("import:dropzone.urlFetchFailed", { error: errorText(i18n, e) }) });
    } finally {
      if (live.current) setBusy(false);
    }
  };

  return (
    <div className="kv-modal kv-web-import" role="dialog" aria-label={t("import:dropzone.urlDialogTitle")}>
      <h2>{t("import:dropzone.urlDialogTitle")}</h2>
      <p>{t("import:dropzone.urlDialogDescription")}</p>
      <input
        className="kv-web-url"
        type="url"
        aria-label={t("import:dropzone.urlDialogTitle")}
        value={url}
        autoFocus
        disabled={busy}
        placeholder="https://"
        onChange={(e) => setUrl(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) {
            e.preventDefault();
            void submit();
          }
        }}
      />
      <div className="kv-modal-actions">
        <button type="button" className="kv-web-cancel" disabled={busy} onClick={onClose}>
          {t("import:dropzone.cancel")}
        </button>
        <button type="button" className="kv-web-fetch" disabled={busy || url.trim() === ""} onClick={() => void submit()}>
          {t(busy ? "import:dropzone.fetching" : "import:dropzone.fetch")}
        </button>
      </div>
    </div>
  );
}
