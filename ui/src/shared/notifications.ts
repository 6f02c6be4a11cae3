// Desktop notifications: the user's switches (kovrin.notifications), the first-run step at
// start and the notice of a scene. Nothing here throws; failures go to the console.
import { KEYS, readJson, readRaw, type Store } from "./storage";
import type { NotificationFacility } from "./backend";

export type Scene = "import" | "ai" | "updates";

export interface NotificationSettings {
  enabled: boolean;
  scenes: Record<Scene, boolean>;
}

export const DEFAULT_NOTIFICATION_SETTINGS: NotificationSettings = {
  enabled: true,
  scenes: { import: true, ai: true, updates: true },
};

/** The stored switches; a switch that is missing or not a boolean is on. */
export function readNotificationSettings(store: Store | undefined): NotificationSettings {
  const raw = readJson(store, KEYS.notifications, {} as Record<string, unknown>, (v): v is Record<string, unknown> =>
    typeof v === "object" && v !== null && !Array.isArray(v),
  );
  const scenes = (typeof raw.scenes === "object" && raw.scenes !== null ? raw.scenes : {}) as Record<string, unknown>;
  const on = (v: unknown) => (typeof v === "boolean" ? v : true);
  return {
    enabled: on(raw.enabled),
    scenes: { import: on(scenes.import), ai: on(scenes.ai), updates: on(scenes.updates) },
  };
}

async function granted(facility: NotificationFacility, ask: boolean): Promise<boolean> {
  if (await facility.isPermissionGranted()) return true;
  if (!ask) return false;
  return (await facility.requestPermission()) === "granted";
}

/**
 * The first-run step: with notifications on and the flag absent, the flag is set; a user who
 * already chose a theme (not new) gets nothing more, not even the banner; a new user is asked for permission and,
 * when given, gets the first-run notice. Returns whether the permission banner should show
 * (the step ran and permission is still not granted).
 */
export async function runFirstRunStep(
  store: Store | undefined,
  facility: () => Promise<NotificationFacility>,
  texts: { title: string; body: string },
): Promise<boolean> {
  if (!readNotificationSettings(store).enabled) return false;
  if (readRaw(store, KEYS.notificationsFirstRunSeen) !== undefined) return false;
  const existingUser = readRaw(store, KEYS.theme) !== undefined;
  try {
    store?.setItem(KEYS.notificationsFirstRunSeen, "1");
  } catch {
    // Asked again next start.
  }
  if (existingUser) return false;
  try {
    const f = await facility();
    if (await granted(f, true)) {
      await f.sendNotification(texts);
      return false;
    }
    return true;
  } catch (error) {
    console.warn("[notifications] first-run step failed", error);
    return false;
  }
}

/** Sends a scene's notice when notifications and the scene are on and permission is (or gets) granted. */
export async function notifyScene(
  store: Store | undefined,
  facility: () => Promise<NotificationFacility>,
  scene: Scene,
  texts: { title: string; body: string },
): Promise<void> {
  const s = readNotificationSettings(store);
  if (!s.enabled || !s.scenes[scene]) return;
  try {
    const f = await facility();
    if (await granted(f, true)) await f.sendNotification(texts);
  } catch (error) {
    console.warn("[notifications] notice failed", error);
  }
}
