// The two error overlays the notification centre drives: the modal alert for blocking errors
// (one at a time, until acknowledged) and the crash page, shown over the whole window while
// the centre holds a panic. Every text is rendered as a text node: error messages and
// locations come from outside and are never parsed as HTML.
import { useCallback, useState, useSyncExternalStore } from "react";
import type { i18n as I18n } from "i18next";
import { translate } from "./catalogue";
import { errorText } from "./errorText";
import { crashEntry, nextBlocking, platformFromUserAgent, type NotificationCenter } from "./notificationCenter";

export interface ErrorOverlaysProps {
  i18n: I18n;
  centre: NotificationCenter;
  version: string;
  userAgent: string;
  reload?: () => void;
}

export function ErrorOverlays({ i18n, centre, version, userAgent, reload }: ErrorOverlaysProps) {
  const subscribe = useCallback((onChange: () => void) => centre.subscribe(onChange), [centre]);
  const entries = useSyncExternalStore(subscribe, () => centre.list(), () => centre.list());
  // Acknowledged in this page life only: a reload shows the blocking errors again.
  const [acknowledged, setAcknowledged] = useState<ReadonlySet<string>>(() => new Set());

  const crash = crashEntry(entries);
  if (crash) {
    const panic = crash.error as { message?: unknown; location?: unknown };
    const message = typeof panic.message === "string" && panic.message !== "" ? panic.message : undefined;
    const location = typeof panic.location === "string" && panic.location !== "" ? panic.location : undefined;
    return (
      <div className="kv-crash-page" role="alertdialog" aria-modal="true" aria-labelledby="kv-crash-title">
        <h1 id="kv-crash-title">{translate(i18n, "errors:ui.crashTitle")}</h1>
        <p className="kv-crash-message">{message ?? translate(i18n, "errors:ui.crashNoDetail")}</p>
        {location && <p className="kv-crash-location">{location}</p>}
        <p className="kv-crash-meta">
          {translate(i18n, "errors:ui.crashVersion")} {version} · {platformFromUserAgent(userAgent)}
        </p>
        <button type="button" onClick={() => (reload ?? (() => window.location.reload()))()}>
          {translate(i18n, "errors:ui.crashReload")}
        </button>
        <button type="button" onClick={() => centre.clear()}>
          {translate(i18n, "errors:ui.crashDismiss")}
        </button>
      </div>
    );
  }

  const blocking = nextBlocking(entries, acknowledged);
  if (!blocking) return null;
  return (
    <div className="kv-blocking" role="alertdialog" aria-modal="true" aria-labelledby="kv-blocking-title">
      <h2 id="kv-blocking-title">{translate(i18n, "errors:ui.blockingTitle")}</h2>
      <p>{errorText(i18n, blocking.error)}</p>
      <button type="button" onClick={() => setAcknowledged((s) => new Set([...s, blocking.id]))}>
        {translate(i18n, "errors:ui.acknowledge")}
      </button>
    </div>
  );
}
