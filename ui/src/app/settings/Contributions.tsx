// The privacy tab's contributed questions, drawn from a ContributionsController.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import { useToasts } from "../../shared/toasts";
import { ContributionsController, contributionStatus } from "./contributions";
import { ConfirmDialog } from "./ConfirmDialog";
import { formatDateTime } from "../../i18n/dateTime";

export function Contributions({ invoke }: { invoke: Invoke }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const c = useMemo(
    () => new ContributionsController({ invoke, toast: toasts.push, t: (k, v) => t(k, v ?? {}) }),
    // The translation is read at each message.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [invoke, toasts],
  );
  useEffect(() => void c.load(), [c]);
  const s = useSyncExternalStore(c.subscribe, c.state, c.state);
  return (
    <section className="kv-contributions" data-loaded={s.list !== null}>
      <h4>{t("settings:contributions.sectionTitle")}</h4>
      <p className="kv-hint">{t("settings:contributions.sectionSubtitle")}</p>
      {s.list === null && <p>{t("settings:contributions.loading")}</p>}
      {s.list?.length === 0 && <p className="kv-contributions-empty">{t("settings:contributions.empty")}</p>}
      {s.list && s.list.length > 0 && (
        <ul className="kv-contributions-list">
          {s.list.map((x) => (
            <li key={x.contributionId} data-id={x.contributionId}>
              <code>{x.questionHash.slice(0, 12)}</code> <span className="kv-contribution-at">{formatDateTime((k, v) => t(k, v ?? {}), x.contributedAt)}</span>{" "}
              <span className="kv-contribution-status">{t(contributionStatus(x))}</span>
              {!x.revokedAt && (
                <button type="button" className="kv-contribution-revoke" disabled={s.busy} onClick={() => void c.revoke(x.contributionId)}>
                  {t("settings:contributions.revoke")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {s.activeCount > 0 && (
        <button type="button" className="kv-contributions-revoke-all" disabled={s.busy} onClick={() => c.askRevokeAll()}>
          {t("settings:contributions.revokeAll")}
        </button>
      )}
      {s.confirmAll && (
        <ConfirmDialog
          title={t("settings:contributions.confirmAllTitle")}
          className="kv-contributions-confirm"
          cancelLabel={t("settings:contributions.cancel")}
          confirmLabel={t("settings:contributions.confirmAllButton")}
          confirmClassName="kv-contributions-confirm-all"
          onCancel={() => c.askRevokeAll(false)}
          onConfirm={() => void c.revokeAll()}
        >
          <p>{t("settings:contributions.confirmAllDescription")}</p>
        </ConfirmDialog>
      )}
    </section>
  );
}
