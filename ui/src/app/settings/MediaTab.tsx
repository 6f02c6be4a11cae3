// The media tab: the library's media integrity report and the local media server's LAN access
// (its address and token shown while it runs). Failures are toasts; the view keeps what it had.
// The state and the calls are the controller's (./media); this view draws them.
import { useEffect, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import { useToasts } from "../../shared/toasts";
import { useController } from "../../shared/useController";
import { MediaController, type MediaDeps } from "./media";

const KINDS = ["broken", "invalid", "orphan"] as const;

export function MediaTab({ invoke, libPath }: { invoke: Invoke; libPath: string }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const deps: MediaDeps = { invoke, libPath, toast: toasts.push, t: (k, v) => t(k, v ?? {}) };
  const c = useController((d: MediaDeps) => new MediaController(d), deps);
  const { server, busy, scanning, report } = useSyncExternalStore(c.subscribe, c.state, c.state);
  // Read again on a change of language too, which redraws the tab.
  useEffect(() => void c.load(), [c, invoke, t]);
  return (
    <div className="kv-settings-media">
      <h3>{t("settings:media.title")}</h3>
      <p className="kv-hint">{t("settings:media.subtitle")}</p>
      <section className="kv-media-lan" aria-busy={busy || server === undefined}>
        <button type="button" className="kv-media-lan-toggle" disabled={busy || server === undefined} onClick={() => void c.toggle()}>
          {t(server ? "library:media.stopLan" : "library:media.startLan")}
        </button>
        {server ? (
          <p className="kv-media-running">
            {t("library:media.runningHintPrefix")}
            <code className="kv-media-addr">{server.addr}</code>
            {t("library:media.runningHintMid")}
            <code className="kv-media-token">{server.token || t("library:media.tokenUnknown")}</code>
            {t("library:media.runningHintSuffix")}
          </p>
        ) : (
          <p className="kv-hint">
            {t("library:media.featureHintPrefix")} HTTP {t("library:media.featureHintSuffix")}
          </p>
        )}
      </section>
      <section className="kv-media-integrity">
        <button type="button" className="kv-media-scan" disabled={scanning} onClick={() => void c.scan()}>
          {t(scanning ? "library:media.scanBusy" : "library:media.scan")}
        </button>
        {report && (
          <dl>
            {KINDS.map((k) => (
              <div key={k} data-kind={k}>
                <dt>{t(`settings:media.integrity.${k}`)}</dt>
                <dd>
                  <span className="kv-media-count">{report[k]}</span>
                  {report[`${k}Examples`].length > 0 && (
                    <ul>
                      {report[`${k}Examples`].map((e) => (
                        <li key={e}>{e}</li>
                      ))}
                    </ul>
                  )}
                </dd>
              </div>
            ))}
          </dl>
        )}
      </section>
    </div>
  );
}
