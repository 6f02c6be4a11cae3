// The cloud sync section of the library information dialog: registering, the last sync, the
// questions that cannot take part (each with the reason), pending deletions, and the sync
// itself: a pull and, only after a pull that succeeded, a push (a push first would overwrite in
// the cloud a newer text another device left there).
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../ipc/commands";
import { useToasts } from "../shared/toasts";
import { formatDateTime } from "../i18n/dateTime";
import { notifications } from "../shared/backend";
import { notifyScene } from "../shared/notifications";
import { pageStorage } from "../shared/storage";
import { CloudSyncController, listedDeletions } from "./cloudSync";

function useCloudSync(invoke: Invoke, libraryPath: string) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const sync = useMemo(
    () =>
      new CloudSyncController({
        invoke,
        libraryPath,
        toast: toasts.push,
        t: (k, v) => t(k, v ?? {}),
        // A finished sync is told like a finished import.
        notify: (n) => void notifyScene(pageStorage(), notifications, "import", n),
      }),
    // The translation is read at each message.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [invoke, libraryPath, toasts],
  );
  const s = useSyncExternalStore(sync.subscribe, sync.state, sync.state);
  return { sync, s, t };
}


export function CloudSyncSection({ invoke, libraryPath, onSynced }: { invoke: Invoke; libraryPath: string; onSynced?: () => void }) {
  const { sync, s, t } = useCloudSync(invoke, libraryPath);
  useEffect(() => void sync.load(), [sync]);
  const st = s.status;
  const pending = st?.pendingDeletions ?? [];
  const listed = listedDeletions(pending);
  if (s.absent) return null;
  return (
    <section className="kv-cloud-sync" aria-busy={s.busy !== null} data-registered={st ? String(st.registered) : ""}>
      <h3>{t("library:cloudSync.title")}</h3>
      {s.failed && <p className="kv-cloud-status-error">{t("library:cloudSync.statusUnavailable")}</p>}
      {st && !st.registered && (
        <button type="button" className="kv-cloud-register" disabled={s.busy !== null} onClick={() => void sync.register()}>
          {t(s.busy === "register" ? "library:cloudSync.registering" : "library:cloudSync.registerButton")}
        </button>
      )}
      {st?.registered && (
        <>
          <p className="kv-cloud-last">{st.lastSyncedAt ? t("library:cloudSync.lastSyncedAt", { time: formatDateTime((k, v) => t(k, v ?? {}), st.lastSyncedAt) }) : t("library:cloudSync.neverSynced")}</p>
          {st.unreadable.length > 0 && (
            <div className="kv-cloud-unreadable">
              <p>{t("library:cloudSync.unreadableWarning", { count: st.unreadable.length })}</p>
              <ul>
                {st.unreadable.map((u) => (
                  <li key={u.localQid} data-qid={u.localQid}>
                    <code className="kv-cloud-unreadable-qid">{u.localQid}</code>
                    {"："}
                    <span className="kv-cloud-unreadable-reason">{u.reason}</span>
                  </li>
                ))}
              </ul>
            </div>
          )}
          {pending.length > 0 && (
            <p className="kv-cloud-pending">
              {t("library:cloudSync.deletionsDetected", { count: pending.length })}{" "}
              <button type="button" className="kv-cloud-confirm-deletions" disabled={s.busy !== null} onClick={() => sync.openConfirm()}>
                {t("library:cloudSync.confirmDeleteButton")}
              </button>
            </p>
          )}
          <button type="button" className="kv-cloud-sync-now" disabled={s.busy !== null} onClick={() => void sync.syncNow().then(() => onSynced?.())}>
            {t(s.busy === "sync" ? "library:cloudSync.syncing" : "library:cloudSync.syncButton")}
          </button>
        </>
      )}
      {s.confirming && (
        <div className="kv-modal kv-cloud-delete-confirm" role="dialog" aria-modal="true" aria-label={t("library:cloudSync.deleteConfirmTitle")}>
          <h3>{t("library:cloudSync.deleteConfirmTitle")}</h3>
          <p>{t("library:cloudSync.deleteConfirmDescription")}</p>
          <p>{t("library:cloudSync.deleteConfirmList")}</p>
          <ul>
            {listed.shown.map((id) => (
              <li key={id}>{id}</li>
            ))}
          </ul>
          {listed.more > 0 && <p>{t("library:cloudSync.deleteConfirmMore", { count: listed.more })}</p>}
          <div className="kv-modal-actions">
            <button type="button" onClick={() => sync.closeConfirm()}>
              {t("library:cloudSync.deleteConfirmCancel")}
            </button>
            <button type="button" className="kv-cloud-delete-go" disabled={s.busy !== null} onClick={() => void sync.confirmDeletions()}>
              {t(s.busy === "delete" ? "library:cloudSync.deleteConfirming" : "library:cloudSync.deleteConfirmButton")}
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
