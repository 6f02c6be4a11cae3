// The privacy tab: usage telemetry (consent; withdrawing it clears the cloud data too; the
// locally kept copy of what was sent, viewed and exported), crash reports (consent), the last
// interface calls of the library, the questions contributed to the shared bank (revocable) and the
// redacted log export to a place the user chooses. The state and the calls are the controller's
// (./privacy); this view draws them.
import { useEffect, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import type { SaveDialogOptions } from "../../shared/backend";
import { useToasts } from "../../shared/toasts";
import { useController } from "../../shared/useController";
import { Contributions } from "./Contributions";
import { ConfirmDialog } from "./ConfirmDialog";
import { formatDateTime } from "../../i18n/dateTime";
import { callSourceText, callStatusText, PrivacyController, type PrivacyDeps } from "./privacy";

export interface PrivacyTabProps {
  invoke: Invoke;
  libPath: string | null;
  saveDialog: (options: SaveDialogOptions) => Promise<string | null>;
}

export function PrivacyTab({ invoke, libPath, saveDialog }: PrivacyTabProps) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const deps: PrivacyDeps = { invoke, libPath, saveDialog, toast: toasts.push, t: (k, v) => t(k, v ?? {}) };
  const p = useController((d: PrivacyDeps) => new PrivacyController(d), deps);
  const when = (ms: number) => formatDateTime(deps.t, ms, { seconds: true });
  const { telemetry, crash, revoking, history, calls, exporting } = useSyncExternalStore(p.subscribe, p.state, p.state);
  useEffect(() => void p.load(), [p, invoke]);

  return (
    <div className="kv-settings-privacy">
      <h3>{t("settings:privacy.title")}</h3>
      <p className="kv-hint">{t("settings:privacy.subtitle")}</p>
      <section className="kv-privacy-telemetry">
        <h4>{t("settings:privacy.telemetryTitle")}</h4>
        <label>
          <input type="checkbox" className="kv-telemetry-consent" checked={telemetry === true} disabled={telemetry === null} onChange={(e) => void p.setTelemetryConsent(e.target.checked)} />
          {t("settings:privacy.telemetryDescription")}
        </label>
        <p className="kv-hint">{t("settings:privacy.crossBorder")}</p>
        <h4>{t("settings:privacy.uploadedTitle")}</h4>
        <p className="kv-hint">{t("settings:privacy.uploadedDescription")}</p>
        <button type="button" className="kv-telemetry-history" onClick={() => void p.viewHistory()}>
          {t("settings:privacy.viewHistory")}
        </button>{" "}
        <button type="button" onClick={() => void p.exportHistory()}>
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
                    <td translate="no">{r.event}</td>
                    <td translate="no">{JSON.stringify(r.properties)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ))}
      </section>
      <section className="kv-privacy-crash">
        <h4>{t("settings:privacy.crashTitle")}</h4>
        <label>
          <input type="checkbox" className="kv-crash-consent" checked={crash === true} disabled={crash === null} onChange={(e) => void p.setCrashConsent(e.target.checked)} />
          {t("settings:privacy.crashDescription")}
        </label>
        <p className="kv-hint">{t("settings:privacy.crashDataFlow")}</p>
      </section>
      {libPath && (
        <section className="kv-privacy-calls">
          <h4>{t("settings:privacy.interfaceTitle")}</h4>
          <p className="kv-hint">{t("settings:privacy.interfaceDescription")}</p>
          <button type="button" className="kv-interface-log-view" onClick={() => void p.viewCalls()}>
            {t("settings:privacy.view")}
          </button>
          {calls &&
            (calls.length === 0 ? (
              <p className="kv-hint kv-interface-log-empty">{t("settings:privacy.interfaceEmpty")}</p>
            ) : (
              <ul className="kv-interface-log">
                {calls.map((c, i) => (
                  <li key={`${c.ts}-${i}`} data-source={c.source} data-status={c.status}>
                    {when(c.ts)} · {callSourceText(c.source, deps.t)} · <span className="kv-interface-log-tool" translate="no">{c.tool}</span> · {callStatusText(c.status, deps.t)} · {t("settings:privacy.callDuration", { ms: c.durationMs })}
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
        <button type="button" className="kv-log-export" onClick={() => p.openExport()}>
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
          onCancel={() => p.cancelRevoke()}
          onConfirm={() => void p.revoke()}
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
            <button type="button" onClick={() => p.closeExport()}>
              {t("errors:export.cancel")}
            </button>
            <button type="button" className="kv-log-export-confirm" onClick={() => void p.exportLogs()}>
              {t("errors:export.confirm")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
