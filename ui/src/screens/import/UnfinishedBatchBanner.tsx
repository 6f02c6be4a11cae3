// The banner over the workspace when an import of the library did not finish: per OCR batch a
// check of what could be recovered (nothing is recognised again, nothing is charged), and
// "知道了", which dismisses every listed batch.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { formatDateTime } from "../../i18n/dateTime";
import { escapeLayers } from "../../shared/escape";
import { useToasts } from "../../shared/toasts";
import { errorText } from "../../i18n/errorText";
import { stoppedMidway, UnfinishedBatches, type Failure, type RecoveryPreview } from "./unfinishedBatches";
import "./import.css";
import type { Invoke } from "../../ipc/commands";


export const ACKNOWLEDGE = "知道了";
const K = "import:dropzone.unfinishedBatch.";

export function UnfinishedBatchBanner({ libPath, invoke }: { libPath: string; invoke: Invoke }) {
  const { t, i18n } = useTranslation();
  const toasts = useToasts();
  const report = useRef<(f: Failure) => void>(() => undefined);
  // A listing that fails is told once per library and message, not at every reload.
  const listFailures = useRef(new Set<string>());
  report.current = (f: Failure) => {
    const text = f.kind === "previewMismatch" ? t(`${K}previewMismatch`) : errorText(i18n, f.error);
    if (f.kind === "list") {
      const seen = `${libPath}\n${text}`;
      if (listFailures.current.has(seen)) return;
      listFailures.current.add(seen);
    }
    toasts.push({ level: "error", text });
  };
  const [model] = useState(() => new UnfinishedBatches(invoke, (f) => report.current(f)));
  useEffect(() => () => model.dispose(), [model]);
  useEffect(() => void model.open(libPath), [model, libPath]);
  const state = useSyncExternalStore(model.subscribe, model.get);
  if (state.batches.length === 0) return null;
  return (
    <div className="kv-banner kv-banner-unfinished" role="status">
      <span>{t(state.batches.some(stoppedMidway) ? `${K}message` : `${K}messageFailedFiles`)}</span>
      {state.batches
        .filter((b) => b.sourceType === "ocr")
        .map((b) => (
          <button key={b.batchId} type="button" className="kv-unfinished-check" data-batch={b.batchId} disabled={state.checking !== null || state.dismissing} onClick={() => void model.check(b.batchId)}>
            {t(`${K}previewRecovery`)}
            {state.batches.length > 1 ? ` · ${formatDateTime((k, v) => t(k, v ?? {}), b.createdAt)}` : ""}
          </button>
        ))}
      <button type="button" className="kv-unfinished-dismiss" disabled={state.dismissing} onClick={() => void model.dismissAll()}>
        {ACKNOWLEDGE}
      </button>
      {state.preview && <RecoveryDialog preview={state.preview} onClose={() => model.closePreview()} />}
    </div>
  );
}

function RecoveryDialog({ preview, onClose }: { preview: RecoveryPreview; onClose(): void }) {
  const { t } = useTranslation();
  useEffect(() => escapeLayers.register(onClose), [onClose]);
  return (
    <div className="kv-modal kv-recovery-dialog" role="dialog" aria-label={t(`${K}previewTitle`)}>
      <h2>{t(`${K}previewTitle`)}</h2>
      <p className="kv-recovery-note">{t(`${K}previewDescription`)}</p>
      <h3>{t(`${K}recoverable`, { count: preview.recoverablePaths.length })}</h3>
      <ul className="kv-recovery-usable">
        {preview.recoverablePaths.map((p) => (
          <li key={p}>{p}</li>
        ))}
      </ul>
      <h3>{t(`${K}skipped`, { count: preview.skippedFiles.length })}</h3>
      <ul className="kv-recovery-skipped">
        {preview.skippedFiles.map((f, i) => (
          <li key={i}>
            <span className="kv-recovery-path">{f.path}</span> <span className="kv-recovery-reason">{f.reason}</span>
          </li>
        ))}
      </ul>
      <div className="kv-modal-actions">
        <button type="button" className="kv-recovery-close" onClick={onClose}>
          {t(`${K}close`)}
        </button>
      </div>
    </div>
  );
}
