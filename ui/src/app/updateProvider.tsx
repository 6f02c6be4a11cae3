// The update provider: the self-update state for the screens of the main layout. It exists
// only once a library is loaded inside the window shell, and checks once when it first shows.
import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { appVersion, checkUpdate, invokeCommand, isShell, notifications, relaunch } from "../shared/backend";
import { notifyScene } from "../shared/notifications";
import { pageStorage } from "../shared/storage";
import { UpdateController, type UpdateState } from "./update";

export interface UpdateContextValue {
  state: UpdateState;
  checkNow: () => Promise<void>;
  relaunch: () => Promise<void>;
  smartClick: () => Promise<void>;
  appVersion: string | null;
}

const UpdateContext = createContext<UpdateContextValue | undefined>(undefined);

export function UpdateProvider({ children }: { children?: ReactNode }) {
  const { t } = useTranslation();
  const tr = useRef(t);
  tr.current = t;
  const [controller] = useState(
    () =>
      new UpdateController({
        check: checkUpdate,
        prepareForUpdate: () => invokeCommand("auth_prepare_for_update"),
        relaunch,
        notifyDownloaded: (version) =>
          void notifyScene(pageStorage(), notifications, "updates", {
            title: tr.current("settings:notifications.sceneUpdates"),
            body: tr.current("settings:notifications.sceneUpdatesBody", { version }),
          }),
      }),
  );
  const state = useSyncExternalStore(controller.subscribe, controller.state, controller.state);
  const [version, setVersion] = useState<string | null>(null);
  const started = useRef(false);
  useEffect(() => {
    if (started.current || !isShell()) return;
    started.current = true;
    appVersion().then(setVersion, (e: unknown) => console.error("[updater] version unavailable", e));
    void controller.checkNow();
  }, [controller]);
  const value = useMemo(
    () => ({
      state,
      checkNow: controller.checkNow,
      relaunch: controller.relaunch,
      smartClick: controller.smartClick,
      appVersion: version,
    }),
    [state, controller, version],
  );
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}

export function useUpdate(): UpdateContextValue {
  const v = useContext(UpdateContext);
  if (!v) throw new Error("useUpdate outside UpdateProvider");
  return v;
}
