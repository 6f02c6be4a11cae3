import { describe, expect, it } from "vitest";
import { memoryStore } from "../../shared/testing";
import { DEFAULT_BINDINGS, readKeymap, type KeyPress } from "../shortcuts";
import { ShortcutsController } from "./shortcutsController";

function press(key: string, mods: Partial<Omit<KeyPress, "key">> = {}): KeyPress {
  return { key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods };
}
const ctrl = (key: string, more: Partial<Omit<KeyPress, "key">> = {}) => press(key, { ctrlKey: true, ...more });

function make(stored?: Record<string, string[]>, mac = false) {
  const store = memoryStore(stored ? { "kv-keybindings": JSON.stringify(stored) } : {});
  const c = new ShortcutsController({ store, mac });
  const saved = () => JSON.parse(store.data.get("kv-keybindings") ?? "null") as unknown;
  return { c, store, saved };
}

describe("ShortcutsController", () => {
  it("takes no press while not recording", () => {
    const h = make();
    expect(h.c.press(ctrl("k"))).toBe(false);
    expect(h.c.state().keymap).toEqual(DEFAULT_BINDINGS);
    expect(h.saved()).toBeNull();
  });

  it("records the pressed keys as the action's only binding and stores just the changed actions", () => {
    const h = make({ viewList: ["alt+l"] });
    h.c.start("viewCard");
    expect(h.c.state().recording).toBe("viewCard");
    expect(h.c.press(ctrl("K", { shiftKey: true }))).toBe(true);
    expect(h.c.state()).toMatchObject({ recording: null, conflict: null });
    expect(h.c.state().keymap.viewCard).toEqual(["mod+shift+k"]);
    expect(h.saved()).toEqual({ viewList: ["alt+l"], viewCard: ["mod+shift+k"] });
    // What the workspace reads at its next press.
    expect(readKeymap(h.store).viewCard).toEqual(["mod+shift+k"]);
  });

  it("records Command as the modifier on a Mac", () => {
    const h = make(undefined, true);
    h.c.start("focusSearch");
    h.c.press(press("j", { metaKey: true }));
    expect(h.c.state().keymap.focusSearch).toEqual(["mod+j"]);
  });

  it.each([
    ["the Ctrl key alone", press("Control", { ctrlKey: true })],
    ["Shift alone", press("Shift", { shiftKey: true })],
    ["a key without a modifier", press("k")],
  ])("waits past %s", (_what, e) => {
    const h = make();
    h.c.start("viewCard");
    expect(h.c.press(e)).toBe(true);
    expect(h.c.state()).toMatchObject({ recording: "viewCard", conflict: null });
    expect(h.c.state().keymap.viewCard).toEqual(["mod+2"]);
    expect(h.saved()).toBeNull();
  });

  it("refuses a binding another action has, naming that action, and keeps waiting", () => {
    const h = make();
    h.c.start("viewCard");
    expect(h.c.press(ctrl("b"))).toBe(true);
    expect(h.c.state()).toMatchObject({ recording: "viewCard", conflict: { action: "viewCard", binding: "mod+b", with: "toggleBasket" } });
    expect(h.c.state().keymap.viewCard).toEqual(["mod+2"]);
    expect(h.saved()).toBeNull();
    // The action's own binding is no conflict; another free one is taken and clears the refusal.
    h.c.press(ctrl("2"));
    expect(h.c.state()).toMatchObject({ recording: null, conflict: null });
    h.c.start("viewCard");
    h.c.press(ctrl("b"));
    h.c.press(press("c", { altKey: true }));
    expect(h.c.state()).toMatchObject({ recording: null, conflict: null });
    expect(h.c.state().keymap.viewCard).toEqual(["alt+c"]);
  });

  it("cancels with Escape alone or the cancel button, changing nothing", () => {
    const h = make();
    h.c.start("openSettings");
    h.c.press(ctrl("b"));
    expect(h.c.press(press("Escape"))).toBe(true);
    expect(h.c.state()).toMatchObject({ recording: null, conflict: null });
    expect(h.c.press(press("Escape"))).toBe(false);
    h.c.start("openSettings");
    h.c.cancel();
    expect(h.c.state()).toMatchObject({ recording: null, conflict: null });
    expect(h.c.state().keymap).toEqual(DEFAULT_BINDINGS);
    expect(h.saved()).toBeNull();
  });

  it("resets one action, or refuses when another has taken its default since", () => {
    const h = make({ toggleBasket: ["alt+b"], viewList: ["mod+b"], viewCard: ["alt+c"] });
    expect(h.c.isDefault("viewCard")).toBe(false);
    h.c.reset("viewCard");
    expect(h.c.state().keymap.viewCard).toEqual(["mod+2"]);
    expect(h.c.isDefault("viewCard")).toBe(true);
    expect(h.saved()).toEqual({ toggleBasket: ["alt+b"], viewList: ["mod+b"] });
    h.c.reset("toggleBasket");
    expect(h.c.state().conflict).toEqual({ action: "toggleBasket", binding: "mod+b", with: "viewList" });
    expect(h.c.state().keymap.toggleBasket).toEqual(["alt+b"]);
    expect(h.saved()).toEqual({ toggleBasket: ["alt+b"], viewList: ["mod+b"] });
  });

  it("resets every action at once", () => {
    const h = make({ toggleBasket: ["alt+b"], viewList: ["mod+b"] });
    h.c.start("viewCard");
    h.c.resetAll();
    expect(h.c.state()).toEqual({ keymap: DEFAULT_BINDINGS, recording: null, conflict: null });
    expect(h.saved()).toEqual({});
    expect(readKeymap(h.store)).toEqual(DEFAULT_BINDINGS);
  });
});
