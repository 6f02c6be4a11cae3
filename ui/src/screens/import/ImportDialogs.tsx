// The import menu's dialogs of one library: the web address, the block-format text and the
// question pack with its report. The workspace gives the menu the actions and shows the overlay;
// a change of library closes every dialog, and a pack reply that comes back for a library no
// longer open is dropped.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { openDialog } from "../../shared/backend";
import { useToasts } from "../../shared/toasts";
import { errorText } from "../../i18n/errorText";
import { importPack, PackReportDialog, type PackReport } from "./PackImport";
import { ProtocolImportDialog } from "./ProtocolImportDialog";
import { WebImportDialog } from "./WebImportDialog";
import type { Invoke } from "../../ipc/commands";


type Open = { kind: "web" } | { kind: "protocol" } | { kind: "pack"; report: PackReport } | null;

export interface ImportDialogs {
  actions: { "paste-url": () => void; protocol: () => void; pack: () => void };
  overlay: ReactNode;
}

export function useImportDialogs(opts: { libPath: string; subject: string; invoke: Invoke; onBankChanged(): void }): ImportDialogs {
  const { libPath, subject, invoke, onBankChanged } = opts;
  const { t, i18n } = useTranslation();
  const toasts = useToasts();
  const [open, setOpen] = useState<Open>(null);
  const current = useRef({ libPath, request: 0 });
  current.current.libPath = libPath;
  const packBusy = useRef(false);
  useEffect(() => {
    setOpen(null);
    current.current.request++;
  }, [libPath]);
  const bankChanged = useRef(onBankChanged);
  bankChanged.current = onBankChanged;

  const runPack = useCallback(async () => {
    if (packBusy.current) return;
    packBusy.current = true;
    const asked = { libPath, request: ++current.current.request };
    const stale = () => current.current.libPath !== asked.libPath || current.current.request !== asked.request;
    try {
      const report = await importPack(invoke, libPath, (o) => openDialog(o), t);
      if (stale() || !report) return;
      bankChanged.current();
      setOpen({ kind: "pack", report });
    } catch (e) {
      if (!stale()) toasts.push({ level: "error", text: t("import:dropzone.importFailed", { error: errorText(i18n, e) }) });
    } finally {
      packBusy.current = false;
    }
  }, [invoke, libPath, t, i18n, toasts]);

  const actions = useMemo(
    () => ({ "paste-url": () => setOpen({ kind: "web" }), protocol: () => setOpen({ kind: "protocol" }), pack: () => void runPack() }),
    [runPack],
  );
  const close = useCallback(() => setOpen(null), []);
  const overlay =
    open?.kind === "web" ? (
      <WebImportDialog key={libPath} libPath={libPath} invoke={invoke} onClose={close} />
    ) : open?.kind === "protocol" ? (
      <ProtocolImportDialog key={libPath} libPath={libPath} subject={subject} invoke={invoke} onClose={close} />
    ) : open?.kind === "pack" ? (
      <PackReportDialog report={open.report} onClose={close} />
    ) : null;
  return { actions, overlay };
}
