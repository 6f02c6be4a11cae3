// The notifications tab's WeChat binding, drawn from a WechatController.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import { openInBrowser } from "../../shared/backend";
import { useSession } from "../session";
import { useToasts } from "../../shared/toasts";
import { WECHAT_CATEGORIES, WechatController } from "./wechat";
import { ConfirmDialog } from "./ConfirmDialog";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function Wechat({ invoke }: { invoke: Invoke }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const { status: sessionStatus, session, startLogin } = useSession();
  const w = useMemo(
    () => new WechatController({ invoke, toast: toasts.push, t: (k, v) => t(k, v ?? {}), wait: sleep, now: Date.now, open: openInBrowser }),
    // The translation is read at each message.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [invoke, toasts],
  );
  // A sign-in or sign-out changes what there is to bind.
  useEffect(() => {
    void w.load();
    return () => w.stop();
  }, [w, sessionStatus]);
  const s = useSyncExternalStore(w.subscribe, w.state, w.state);
  const email = typeof session?.email === "string" ? session.email : "";
  const chosen = s.status?.categories ?? [];
  return (
    <section className="kv-wechat" data-phase={s.phase}>
      <h4>{t("settings:wechat.title")}</h4>
      <p className="kv-hint">{t("settings:wechat.description")}</p>
      {s.phase === "signedOut" && (
        <p>
          <span className="kv-wechat-login-required">{t("settings:wechat.loginRequired")}</span>{" "}
          <button type="button" className="kv-wechat-login" onClick={() => void startLogin()}>
            {t("settings:wechat.login")}
          </button>
        </p>
      )}
      {s.phase === "failed" && (
        <p>
          <span className="kv-wechat-error">{s.error}</span>{" "}
          <button type="button" className="kv-wechat-retry" onClick={() => void w.load()}>
            {t("settings:wechat.retry")}
          </button>
        </p>
      )}
      {s.phase === "unbound" && (
        <button type="button" className="kv-wechat-bind" disabled={s.busy} onClick={() => void w.bind()}>
          {t(s.busy ? "settings:wechat.binding" : "settings:wechat.bind")}
        </button>
      )}
      {s.phase === "scanning" && s.qrcode && (
        <div className="kv-wechat-qr">
          <img className="kv-wechat-qr-image" src={s.qrcode.qrcodeUrl} alt={t("settings:wechat.qrAlt")} width={180} height={180} />
          <p>{t("settings:wechat.polling")}</p>
          <button type="button" className="kv-wechat-qr-cancel" onClick={() => w.stop()}>
            {t("settings:wechat.cancel")}
          </button>
        </div>
      )}
      {s.phase === "bound" && (
        <div className="kv-wechat-bound">
          <p className="kv-wechat-bound-name">{t("settings:wechat.bound", { name: email })}</p>
          {s.status?.unsubscribed && <p className="kv-hint">{t("settings:wechat.unsubscribedHint")}</p>}
          <h5>{t("settings:wechat.authorizationTitle")}</h5>
          <p className="kv-hint">{t("settings:wechat.authorizationDescription")}</p>
          {WECHAT_CATEGORIES.map((c) => (
            <label key={c}>
              <input
                type="checkbox"
                name="kv-wechat-category"
                value={c}
                checked={chosen.includes(c)}
                disabled={s.busy}
                onChange={(e) => void w.setCategory(c, e.target.checked)}
              />
              {t(`settings:wechat.categories.${c}`)}
            </label>
          ))}
          {s.subscribe && (
            <p className="kv-wechat-subscribed">{t("settings:wechat.subscriptionStatus", { count: s.subscribe.authorizedCategories.length })}</p>
          )}
          <button type="button" className="kv-wechat-authorize" onClick={() => void w.authorize()}>
            {t("settings:wechat.authorizeAll")}
          </button>
          <button type="button" className="kv-wechat-unbind" disabled={s.busy} onClick={() => w.askUnbind()}>
            {t("settings:wechat.unbind")}
          </button>
        </div>
      )}
      {s.confirmUnbind && (
        <ConfirmDialog
          title={t("settings:wechat.unbindConfirmTitle")}
          className="kv-wechat-unbind-confirm"
          cancelLabel={t("settings:wechat.cancel")}
          confirmLabel={t("settings:wechat.confirmUnbind")}
          confirmClassName="kv-wechat-confirm-unbind"
          onCancel={() => w.askUnbind(false)}
          onConfirm={() => void w.unbind()}
        >
          <p>{t("settings:wechat.unbindConfirmDescription")}</p>
        </ConfirmDialog>
      )}
    </section>
  );
}
