// @vitest-environment happy-dom
// The shortcuts tab drawn, with the workspace's shortcut listener and an Escape layer on the
// window as the application has them: a recording keeps its presses from both.
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it } from "vitest";
import { createCatalogue } from "../../i18n/catalogue";
import { EscapeStack } from "../../shared/escape";
import { pageStorage } from "../../shared/storage";
import { mount } from "../../shared/testing";
import { listenShortcuts, readKeymap, type ShortcutAction } from "../shortcuts";
import { ShortcutsTab } from "./ShortcutsTab";

afterEach(() => {
  document.body.innerText = "";
  localStorage.clear();
});

async function open() {
  const ran: ShortcutAction[] = [];
  const closed: string[] = [];
  const offShortcuts = listenShortcuts(window, () => readKeymap(pageStorage()), (a) => ran.push(a), false);
  const layers = new EscapeStack();
  const offEscape = layers.listen(window);
  layers.register(() => closed.push("dialog"));
  const i18n = await createCatalogue("zh-CN", true);
  const m = await mount(
    <I18nextProvider i18n={i18n}>
      <ShortcutsTab />
    </I18nextProvider>,
  );
  const row = (a: ShortcutAction) => m.container.querySelector(`tr[data-action=${a}]`) as HTMLElement;
  const binding = (a: ShortcutAction) => row(a).querySelector(".kv-shortcut-binding")!.textContent;
  const key = (init: KeyboardEventInit) =>
    act(async () => void (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));
  const click = (el: Element | null) => act(async () => (el as HTMLElement).click());
  return {
    m, ran, closed, row, binding, key, click,
    done: async () => {
      offShortcuts();
      offEscape();
      await m.unmount();
    },
  };
}

describe("ShortcutsTab", () => {
  it("records new keys, refuses a taken binding naming its action, and keeps the presses from the workspace", async () => {
    const h = await open();
    expect(h.binding("viewCard")).toBe("Ctrl+2");
    expect(h.row("viewCard").querySelector(".kv-shortcut-reset")).toBeNull();
    await h.click(h.row("viewCard").querySelector(".kv-shortcut-binding"));
    expect(h.binding("viewCard")).toBe("请按下新的组合键…");
    await h.key({ key: "b", ctrlKey: true });
    expect(h.row("viewCard").querySelector(".kv-shortcut-conflict")?.textContent).toBe("Ctrl+B 与“打开/关闭试题篮”冲突");
    await h.key({ key: "c", altKey: true });
    expect(h.binding("viewCard")).toBe("Alt+C");
    expect(h.row("viewCard").querySelector(".kv-shortcut-conflict")).toBeNull();
    expect(JSON.parse(localStorage.getItem("kv-keybindings")!)).toEqual({ viewCard: ["alt+c"] });
    expect(h.ran).toEqual([]);
    // Recorded, the new keys are the workspace's at once.
    await h.key({ key: "c", altKey: true });
    expect(h.ran).toEqual(["viewCard"]);
    await h.done();
  });

  it("cancels with Escape without closing the dialog; resets one action and then all", async () => {
    localStorage.setItem("kv-keybindings", JSON.stringify({ viewList: ["alt+l"], openSettings: ["alt+s"] }));
    const h = await open();
    await h.click(h.row("focusSearch").querySelector(".kv-shortcut-rebind"));
    expect(h.row("focusSearch").querySelector(".kv-shortcut-cancel")?.textContent).toBe("取消");
    await h.key({ key: "Escape" });
    expect(h.binding("focusSearch")).toBe("Ctrl+F");
    expect(h.closed).toEqual([]);
    // Not recording, Escape is the dialog's again.
    await h.key({ key: "Escape" });
    expect(h.closed).toEqual(["dialog"]);

    expect(h.binding("viewList")).toBe("Alt+L");
    await h.click(h.row("viewList").querySelector(".kv-shortcut-reset"));
    expect(h.binding("viewList")).toBe("Ctrl+1");
    expect(JSON.parse(localStorage.getItem("kv-keybindings")!)).toEqual({ openSettings: ["alt+s"] });
    const all = h.m.container.querySelector(".kv-shortcut-reset-all") as HTMLButtonElement;
    expect(all.textContent).toBe("恢复默认");
    expect(all.disabled).toBe(false);
    await h.click(all);
    expect(h.binding("openSettings")).toBe("Ctrl+,");
    expect(all.disabled).toBe(true);
    expect(h.m.container.querySelectorAll(".kv-shortcut-reset")).toHaveLength(0);
    expect(JSON.parse(localStorage.getItem("kv-keybindings")!)).toEqual({});
    await h.done();
  });
});
