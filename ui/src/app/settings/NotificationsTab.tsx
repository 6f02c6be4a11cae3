// The notifications tab: desktop notifications on or off (switching on asks the system for its
// permission; a refusal leaves them off and says so) and the three scenes. The switches are the
// interface's own preference, read by each notice when it is to be sent. Below them, the WeChat
// binding of the signed-in account.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorDetail } from "../../i18n/errorText";
import type { NotificationFacility } from "../../shared/backend";
import { readNotificationSettings, type NotificationSettings, type Scene } from "../../shared/notifications";
import { KEYS, pageStorage, writeJson } from "../../shared/storage";
import { useToasts } from "../../shared/toasts";
import type { Invoke } from "../../ipc/commands";
import { Wechat } from "./Wechat";

const SCENES: Scene[] = ["import", "ai", "updates"];

export function NotificationsTab({ facility, invoke }: { facility: () => Promise<NotificationFacility>; invoke?: Invoke }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const store = pageStorage();
  const [s, setS] = useState<NotificationSettings>(() => readNotificationSettings(store));
  const save = (next: NotificationSettings) => {
    writeJson(store, KEYS.notifications, next);
    setS(readNotificationSettings(store));
  };
  const switchOn = async (on: boolean) => {
    if (!on) return save({ ...s, enabled: false });
    try {
      const f = await facility();
      const ok = (await f.isPermissionGranted()) || (await f.requestPermission()) === "granted";
      if (!ok) {
        toasts.push({ level: "warning", text: t("settings:notifications.permissionDenied") });
        return;
      }
      save({ ...s, enabled: true });
    } catch (error) {
      toasts.push({ level: "error", text: t("settings:notifications.requestFailed", { error: errorDetail(error).slice(0, 120) }) });
    }
  };
  return (
    <div className="kv-settings-notifications">
      <h3>{t("settings:tabs.notifications")}</h3>
      <h4>{t("settings:notifications.title")}</h4>
      <p className="kv-hint">{t("settings:notifications.description")}</p>
      <label>
        <input type="checkbox" className="kv-notifications-enabled" checked={s.enabled} onChange={(e) => void switchOn(e.target.checked)} />
        {t("settings:notifications.enabled")}
      </label>
      <p className="kv-hint">{t("settings:notifications.enabledHint")}</p>
      {SCENES.map((scene) => (
        <label key={scene}>
          <input
            type="checkbox"
            name="kv-notification-scene"
            value={scene}
            checked={s.scenes[scene]}
            disabled={!s.enabled}
            onChange={(e) => save({ ...s, scenes: { ...s.scenes, [scene]: e.target.checked } })}
          />
          {t(`settings:notifications.scene.${scene}`)}
        </label>
      ))}
      {invoke && <Wechat invoke={invoke} />}
    </div>
  );
}
