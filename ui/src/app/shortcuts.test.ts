import { describe, expect, it } from "vitest";
import { actionFor, conflictOf, DEFAULT_BINDINGS, displayBindings, matches, parseBinding, readKeymap, recordBinding, type KeyPress } from "./shortcuts";
import { memoryStore } from "../shared/testing";

function press(key: string, mods: Partial<Omit<KeyPress, "key">> = {}): KeyPress {
  return { key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods };
}

describe("a key press matches a binding", () => {
  // [binding, press, on a Mac, matches]
  it.each([
    ["mod+f", press("f", { ctrlKey: true }), false, true],
    ["mod+f", press("F", { ctrlKey: true }), false, true],
    ["mod+f", press("f", { metaKey: true }), false, false],
    ["mod+f", press("f", { metaKey: true }), true, true],
    ["mod+f", press("f", { ctrlKey: true }), true, false],
    ["mod+f", press("f", { ctrlKey: true, shiftKey: true }), false, false],
    ["mod+f", press("f", { ctrlKey: true, altKey: true }), false, false],
    ["mod+f", press("f"), false, false],
    ["mod+shift+f", press("F", { ctrlKey: true, shiftKey: true }), false, true],
    ["mod+shift+f", press("f", { ctrlKey: true }), false, false],
    ["alt+1", press("1", { altKey: true }), false, true],
    ["mod+,", press(",", { ctrlKey: true }), false, true],
    ["mod+1", press("2", { ctrlKey: true }), false, false],
  ] as const)("%s against %j (mac %s) is %s", (binding, e, mac, expected) => {
    const b = parseBinding(binding);
    expect(b).toBeDefined();
    expect(matches(e, b!, mac)).toBe(expected);
  });
});

describe("bindings", () => {
  it.each([
    ["mod+f", true],
    ["shift+alt+k", true],
    ["mod++", true],
    ["f", false],
    ["mod", false],
    ["mod+shift", false],
    ["ctrl+f", false],
    ["Mod+F", false],
    ["mod+mod+f", false],
    ["", false],
  ])("%j is valid: %s", (text, valid) => {
    expect(parseBinding(text) !== undefined).toBe(valid);
  });

  it("recording ignores modifier keys alone and presses without a modifier", () => {
    expect(recordBinding(press("Control", { ctrlKey: true }), false)).toBeUndefined();
    expect(recordBinding(press("Shift", { shiftKey: true }), false)).toBeUndefined();
    expect(recordBinding(press("k"), false)).toBeUndefined();
    expect(recordBinding(press("K", { ctrlKey: true, shiftKey: true }), false)).toBe("mod+shift+k");
    expect(recordBinding(press("k", { metaKey: true }), true)).toBe("mod+k");
  });

  it("the defaults and stored bindings choose the action", () => {
    const store = memoryStore({ "kv-keybindings": JSON.stringify({ viewCard: ["alt+c"], viewList: ["nonsense"], toggleBasket: [] }) });
    const keymap = readKeymap(store);
    expect(keymap.viewCard).toEqual(["alt+c"]);
    expect(keymap.viewList).toEqual(DEFAULT_BINDINGS.viewList);
    expect(keymap.toggleBasket).toEqual(["mod+b"]);
    expect(actionFor(press("c", { altKey: true }), keymap, false)).toBe("viewCard");
    expect(actionFor(press("2", { ctrlKey: true }), keymap, false)).toBeUndefined();
    expect(actionFor(press(",", { ctrlKey: true }), keymap, false)).toBe("openSettings");
    expect(readKeymap(memoryStore({ "kv-keybindings": "{broken" }))).toEqual(DEFAULT_BINDINGS);
  });

  it("a binding used by another action is a conflict naming it", () => {
    expect(conflictOf(DEFAULT_BINDINGS, "viewList", "mod+b")).toBe("toggleBasket");
    expect(conflictOf(DEFAULT_BINDINGS, "toggleBasket", "mod+b")).toBeUndefined();
    expect(conflictOf(DEFAULT_BINDINGS, "viewList", "mod+9")).toBeUndefined();
  });

  it.each([
    [["mod+shift+f"], false, "Ctrl+⇧+F"],
    [["mod+shift+f"], true, "⌘+⇧+F"],
    [["alt+1", "mod+,"], false, "Alt+1 / Ctrl+,"],
    [["alt+1"], true, "⌥+1"],
    [[], false, "—"],
  ])("%j shows as %s (mac %s)", (list, mac, shown) => {
    expect(displayBindings(list, mac as boolean)).toBe(shown);
  });
});
