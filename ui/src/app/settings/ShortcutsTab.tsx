// The shortcuts tab: each action with its bindings. A click on a binding waits for the new keys;
// while it waits every key press is the tab's (caught before the workspace's shortcuts and the
// Escape layers see it), so Escape cancels the recording instead of closing the dialog. The state
// is the controller's (./shortcutsController); this view draws it.
import { useEffect, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { pageStorage } from "../../shared/storage";
import { useController } from "../../shared/useController";
import { actionLabelKey, ACTIONS, displayBindings, isMacPlatform } from "../shortcuts";
import { ShortcutsController, type ShortcutsDeps } from "./shortcutsController";

export function ShortcutsTab() {
  const { t } = useTranslation();
  const mac = isMacPlatform();
  const c = useController((d: ShortcutsDeps) => new ShortcutsController(d), { store: pageStorage(), mac });
  const { keymap, recording, conflict } = useSyncExternalStore(c.subscribe, c.state, c.state);
  useEffect(() => {
    if (!recording) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing) return;
      if (e.repeat || c.press(e)) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [c, recording]);
  return (
    <div className="kv-settings-shortcuts">
      <h3>{t("settings:shortcuts.title")}</h3>
      <p className="kv-hint">{t("settings:shortcuts.subtitle")}</p>
      <table>
        <tbody>
          {ACTIONS.map((a) => (
            <tr key={a} data-action={a} data-recording={recording === a ? "true" : undefined}>
              <td>{t(actionLabelKey(a))}</td>
              <td>
                <button type="button" className="kv-shortcut-binding" aria-pressed={recording === a} onClick={() => c.start(a)}>
                  {recording === a ? t("settings:shortcuts.pressKey") : displayBindings(keymap[a], mac)}
                </button>
                {conflict?.action === a && (
                  <span className="kv-shortcut-conflict" role="alert">
                    <kbd>{displayBindings([conflict.binding], mac)}</kbd> {t("settings:shortcuts.conflict", { action: t(actionLabelKey(conflict.with)) })}
                  </span>
                )}
              </td>
              <td>
                {recording === a ? (
                  <button type="button" className="kv-shortcut-cancel" onClick={() => c.cancel()}>
                    {t("settings:shortcuts.cancel")}
                  </button>
                ) : (
                  <button type="button" className="kv-shortcut-rebind" onClick={() => c.start(a)}>
                    {t("settings:shortcuts.rebind")}
                  </button>
                )}
                {!c.isDefault(a) && (
                  <button type="button" className="kv-shortcut-reset" onClick={() => c.reset(a)}>
                    {t("settings:shortcuts.reset")}
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <button type="button" className="kv-shortcut-reset-all" disabled={ACTIONS.every((a) => c.isDefault(a))} onClick={() => c.resetAll()}>
        {t("settings:shortcuts.reset")}
      </button>
    </div>
  );
}
