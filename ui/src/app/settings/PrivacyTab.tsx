// The privacy tab: usage telemetry (consent; withdrawing it clears the cloud data too; the
// locally kept copy of what was sent, viewed and exported), crash reports (consent), the last
// interface calls of the library, the questions contributed to the shared bank (revocable) and the
// redacted log export to a place the user chooses.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import type { InterfaceLogRow, TelemetryHistoryRow } from "../../ipc/generated/commands";
import { errorDetail } from "../../i18n/errorText";
import type { SaveDialogOptions } from "../../shared/backend";
import { useToasts } from "../../shared/toasts";
import { Contributions } from "./Contributions";
import { ConfirmDialog } from "./ConfirmDialog";

export interface PrivacyTabProps {
  invoke: Invoke;
  libPath: string | null;
  saveDialog: (options: SaveDialogOptions) => Promise<string | null>;
}

function when(ms: number): string {
  return new Date(ms).toLocaleString();
}

export function PrivacyTab({ invoke, libPath, saveDialog }: PrivacyTabProps) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const [telemetry, setTelemetry] = useState<boolean | null>(null);
  const [crash, setCrash] = useState<boolean | null>(null);
  const [revoking, setRevoking] = useState(false);
  const [history, setHistory] = useState<TelemetryHistoryRow[] | null>(null);
  const [calls, setCalls] = useState<InterfaceLogRow[] | null>(null);
  const [exporting, setExporting] = useState(false);
  const fail = useCallback((key: string, error: unknown) => toasts.push({ level: "error", text: t(key, { error: errorDetail(error), message: errorDetail(error) }) }), [toasts, t]);
  useEffect(() => {
    let live = true;
    invoke("telemetry_get_consent").then((v) => live && setTelemetry(v === true), () => live && setTelemetry(false));
    invoke("crash_consent_state").then((s) => live && setCrash(s.consented === true), () => live && setCrash(false));
    return () => {
      live = false;
    };
  }, [invoke]);

  const setTelemetryConsent = async (on: boolean) => {
    if (!on) {
      setRevoking(true);
      return;
    }
    try {
      await invoke("telemetry_set_consent", { value: true });
      setTelemetry(true);
    } catch (error) {
      fail("settings:privacy.toast.revokeFailed", error);
    }
  };
  const revoke = async () => {
    setRevoking(false);
    try {
      const cleared = await invoke("telemetry_clear_cloud");
      await invoke("telemetry_set_consent", { value: false });
      setTelemetry(false);
      toasts.push(
        cleared.cloud_deleted || cleared.cloud_async
          ? { level: "success", text: t("settings:privacy.toast.cloudCleared") }
          : { level: "warning", text: t("settings:privacy.toast.cloudClearPartial") },
      );
    } catch (error) {
      fail("settings:privacy.toast.revokeFailed", error);
    }
  };
  const viewHistory = async () => {
    try {
      setHistory(await invoke("telemetry_view_history", { limit: 50 }));
    } catch (error) {
      fail("settings:privacy.toast.loadHistoryFailed", error);
    }
  };
  const exportHistory = async () => {
    const path = await saveDialog({ defaultPath: "kovrin-telemetry.json", filters: [{ name: "JSON", extensions: ["json"] }] }).catch(() => null);
    if (!path) return;
    try {
      await invoke("telemetry_export_history", { path });
      toasts.push({ level: "success", text: t("settings:privacy.toast.exported", { path }) });
    } catch (error) {
      fail("settings:privacy.toast.exportFailed", error);
    }
  };
  const viewCalls = async () => {
    if (!libPath) return;
    try {
      setCalls(await invoke("interface_log_recent", { libPath, limit: 50 }));
    } catch (error) {
      fail("settings:privacy.toast.loadInterfaceLogsFailed", error);
    }
  };
  const exportLogs = async () => {
    const path = await saveDialog({ defaultPath: "kovrin-logs.zip", filters: [{ name: "ZIP", extensions: ["zip"] }] }).catch(() => null);
    setExporting(false);
    if (!path) return;
    try {
      const s = await invoke("export_logs_bundle", { path });
      toasts.push({ level: "success", text: t("errors:export.success", { entryCount: s.entry_count, fileCount: s.file_count }) });
    } catch (error) {
      fail("errors:export.failed", error);
    }
  };
  const setCrashConsent = async (on: boolean) => {
    try {
      await invoke("crash_set_consent", { consented: on });
      setCrash(on);
    } catch (error) {
      fail("settings:crashOnboarding.consentSaveFailed", error);
    }
  };

  return (
    <div className="kv-settings-privacy">
      <h3>{t("settings:privacy.title")}</h3>
      <p className="kv-hint">{t("settings:privacy.subtitle")}</p>
      <section className="kv-privacy-telemetry">
        <h4>{t("settings:privacy.telemetryTitle")}</h4>
        <label>
          <input type="checkbox" className="kv-telemetry-consent" checked={telemetry === true} disabled={telemetry === null} onChange={(e) => void setTelemetryConsent(e.target.checked)} />
          {t("settings:privacy.telemetryDescription")}
        </label>
        <p className="kv-hint">{t("settings:privacy.crossBorder")}</p>
        <h4>{t("settings:privacy.uploadedTitle")}</h4>
        <p className="kv-hint">{t("settings:privacy.uploadedDescription")}</p>
        <button type="button" className="kv-telemetry-history" onClick={() => void viewHistory()}>
          {t("settings:privacy.viewHistory")}
        </button>{" "}
        <button type="button" onClick={() => void exportHistory()}>
          {t("settings:privacy.exportLocal")}
        </button>
        {history &&
          (history.length === 0 ? (
            <p className="kv-hint">{t("settings:privacy.historyEmpty")}</p>
          ) : (
            <table className="kv-telemetry-rows">
              <thead>
                <tr>
                  <th>{t("settings:privacy.colTime")}</th>
                  <th>{t("settings:privacy.colEvent")}</th>
                  <th>{t("settings:privacy.colProps")}</th>
                </tr>
              </thead>
              <tbody>
                {history.map((r) => (
                  <tr key={r.id}>
                    <td>{when(r.created_at)}</td>
                    <td>{r.event}</td>
                    <td>{JSON.stringify(r.properties)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ))}
      </section>
      <section className="kv-privacy-crash">
        <h4>{t("settings:privacy.crashTitle")}</h4>
        <label>
          <input type="checkbox" className="kv-crash-consent" checked={crash === true} disabled={crash === null} onChange={(e) => void setCrashConsent(e.target.checked)} />
          {t("settings:privacy.crashDescription")}
        </label>
        <p className="kv-hint">{t("settings:privacy.crashDataFlow")}</p>
      </section>
      {libPath && (
        <section className="kv-privacy-calls">
          <h4>{t("settings:privacy.interfaceTitle")}</h4>
          <p className="kv-hint">{t("settings:privacy.interfaceDescription")}</p>
          <button type="button" className="kv-interface-log-view" onClick={() => void viewCalls()}>
            {t("settings:privacy.view")}
          </button>
          {calls &&
            (calls.length === 0 ? (
              <p className="kv-hint kv-interface-log-empty">{t("settings:privacy.interfaceEmpty")}</p>
            ) : (
              <ul className="kv-interface-log">
                {calls.map((c, i) => (
                  <li key={`${c.ts}-${i}`} data-source={c.source} data-status={c.status}>
                    {when(c.ts)} · {c.source} · <span className="kv-interface-log-tool">{c.tool}</span> · {c.status} · {c.durationMs} ms
                  </li>
                ))}
              </ul>
            ))}
        </section>
      )}
      <Contributions invoke={invoke} />
      <section className="kv-privacy-logs">
        <h4>{t("errors:export.title")}</h4>
        <p className="kv-hint">{t("errors:export.description")}</p>
        <button type="button" className="kv-log-export" onClick={() => setExporting(true)}>
          {t("errors:export.button")}
        </button>
      </section>
      {revoking && (
        <ConfirmDialog
          title={t("settings:privacy.revokeConfirm.title")}
          className="kv-privacy-revoke"
          cancelLabel={t("settings:privacy.revokeConfirm.cancel")}
          confirmLabel={t("settings:privacy.revokeConfirm.confirm")}
          confirmClassName="kv-privacy-revoke-confirm"
          onCancel={() => setRevoking(false)}
          onConfirm={() => void revoke()}
        >
          <p>{t("settings:privacy.revokeConfirm.description")}</p>
          <p className="kv-hint">{t("settings:privacy.revokeConfirm.asyncCloud")}</p>
        </ConfirmDialog>
      )}
      {exporting && (
        <div className="kv-modal" role="dialog" aria-modal="true" aria-label={t("errors:export.dialogTitle")}>
          <div className="kv-log-export-dialog">
            <h3>{t("errors:export.dialogTitle")}</h3>
            <p>
              {t("errors:export.dialogDescBefore")}
              <strong>{t("errors:export.redacted")}</strong>
              {t("errors:export.dialogDescAfter")}
            </p>
            <ul>
              <li>{t("errors:export.itemJsonl")}</li>
              <li>{t("errors:export.itemManifest")}</li>
              <li>{t("errors:export.itemRepro")}</li>
              <li>{t("errors:export.itemLocalOnly")}</li>
            </ul>
            <button type="button" onClick={() => setExporting(false)}>
              {t("errors:export.cancel")}
            </button>
            <button type="button" className="kv-log-export-confirm" onClick={() => void exportLogs()}>
              {t("errors:export.confirm")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
