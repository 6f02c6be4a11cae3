import { describe, expect, it } from "vitest";
import { readContextMenu } from "./contextMenu";
import { visibleEntries } from "./workspace";
import { readCardFont } from "../shared/cardFont";
import { memoryStore } from "../shared/testing";
import { CARD_PRESETS, hiddenBottomModules, presetOf, setContextAction, setSidebarHidden, writeCardFont } from "./preferences";

const ORDER = ["all", "unchaptered", "random", "inbox", "analysis", "tags", "community", "trash"];

describe("the preferences the settings write and the workspace reads", () => {
  it("hides and shows sidebar entries in their order, never 全部", () => {
    const store = memoryStore();
    setSidebarHidden(store, "trash", true, ORDER);
    setSidebarHidden(store, "inbox", true, ORDER);
    expect(JSON.parse(store.data.get("kv-sidebar-hidden")!)).toEqual(["inbox", "trash"]);
    setSidebarHidden(store, "all", true, ORDER);
    expect(visibleEntries(store)).toEqual(["all", "unchaptered", "random", "analysis", "tags", "community"]);
    setSidebarHidden(store, "inbox", false, ORDER);
    expect(visibleEntries(store)).toContain("inbox");
    expect(visibleEntries(store)).not.toContain("trash");
  });

  it("keeps the context menu's actions in their fixed order whatever the order of the clicks", () => {
    const store = memoryStore();
    let on = readContextMenu(store);
    on = setContextAction(store, on, "new-question", true);
    on = setContextAction(store, on, "open-settings", true);
    on = setContextAction(store, on, "reload", false);
    expect(readContextMenu(store)).toEqual(["view-toggle", "toggle-left", "toggle-right", "toggle-theme", "open-settings", "new-question"]);
  });

  it("reads only the known bottom-bar modules as hidden", () => {
    const store = memoryStore({ "kv-bottombar-hidden-modules": JSON.stringify(["statusBadges", "weather"]) });
    expect([...hiddenBottomModules(store)]).toEqual(["statusBadges"]);
    expect([...hiddenBottomModules(memoryStore({ "kv-bottombar-hidden-modules": "{" }))]).toEqual([]);
  });

  it("stores a card font the cards read back, and names its preset", () => {
    const store = memoryStore();
    writeCardFont(store, CARD_PRESETS.reading);
    expect(readCardFont(store)).toEqual(CARD_PRESETS.reading);
    expect(presetOf(readCardFont(store))).toBe("reading");
    expect(presetOf({ ...CARD_PRESETS.reading, size: 15 })).toBeNull();
  });
});
