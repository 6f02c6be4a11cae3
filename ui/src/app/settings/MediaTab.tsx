// The media tab: the library's media integrity report and the local media server's LAN access
// (its address and token shown while it runs). Failures are toasts; the view keeps what it had.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import type { MediaIntegrityReport, MediaServerInfo } from "../../ipc/generated/commands";
import { errorDetail } from "../../i18n/errorText";
import { useToasts } from "../../shared/toasts";

const KINDS = ["broken", "invalid", "orphan"] as const;

export function MediaTab({ invoke, libPath }: { invoke: Invoke; libPath: string }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const [server, setServer] = useState<MediaServerInfo | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [report, setReport] = useState<MediaIntegrityReport | null>(null);
  const fail = useCallback((key: string, error: unknown) => toasts.push({ level: "error", text: t(key, { error: errorDetail(error) }) }), [toasts, t]);
  useEffect(() => {
    let live = true;
    invoke("media_server_status").then(
      (s) => live && setServer(s),
      (error: unknown) => {
        if (!live) return;
        setServer(null);
        fail("library:media.startFail", error);
      },
    );
    return () => {
      live = false;
    };
  }, [invoke, fail]);
  const toggle = async () => {
    setBusy(true);
    try {
      if (server) {
        await invoke("stop_media_server");
        setServer(null);
        toasts.push({ level: "success", text: t("library:media.stoppedLan") });
      } else {
        setServer(await invoke("start_media_server", { library: libPath }));
      }
    } catch (error) {
      fail(server ? "library:media.stopFail" : "library:media.startFail", error);
    } finally {
      setBusy(false);
    }
  };
  const scan = async () => {
    setScanning(true);
    try {
      const r = await invoke("scan_media_integrity", { library: libPath });
      setReport(r);
      const count = r.broken + r.invalid + r.orphan;
      toasts.push(count === 0 ? { level: "success", text: t("library:media.scanOk") } : { level: "warning", text: t("library:media.scanFound", { count }) });
    } catch (error) {
      fail("library:media.scanFail", error);
    } finally {
      setScanning(false);
    }
  };
  return (
    <div className="kv-settings-media">
      <h3>{t("settings:media.title")}</h3>
      <p className="kv-hint">{t("settings:media.subtitle")}</p>
      <section className="kv-media-lan" aria-busy={busy || server === undefined}>
        <button type="button" className="kv-media-lan-toggle" disabled={busy || server === undefined} onClick={() => void toggle()}>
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
        <button type="button" className="kv-media-scan" disabled={scanning} onClick={() => void scan()}>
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
