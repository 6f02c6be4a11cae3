// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { memoryStore } from "../shared/testing";
import { nextView } from "../browser/listView";
import { contextMenuEntries, isEmptySpace, readContextMenu } from "./contextMenu";
import { defaultPaneSizes, restorePaneSizes, selectionOpensSheet, toggleTarget, usesSheets, widthClass } from "./layout";

describe("pane layout", () => {
  it.each([
    [1280, false, false, { sidebar: 18, centre: 52, inspector: 30 }],
    [1100, false, false, { sidebar: 18, centre: 52, inspector: 30 }],
    [1099, false, false, { sidebar: 18, centre: 82, inspector: 0 }],
    [1099, false, true, { sidebar: 18, centre: 52, inspector: 30 }],
    [800, false, false, { sidebar: 18, centre: 82, inspector: 0 }],
    [780, false, false, { sidebar: 0, centre: 100, inspector: 0 }],
    [780, true, false, { sidebar: 18, centre: 82, inspector: 0 }],
  ])("%i px, left pinned %s, right pinned %s", (width, left, right, want) => {
    expect(defaultPaneSizes(width, { left, right })).toEqual(want);
  });

  it.each([
    [799, "narrow", true],
    [800, "medium", true],
    [1099, "medium", true],
    [1100, "wide", false],
  ])("%i px is %s", (width, cls, sheets) => {
    expect(widthClass(width)).toBe(cls);
    expect(usesSheets(widthClass(width))).toBe(sheets);
  });

  it.each([
    ["wide", true, "pane", false],
    ["wide", false, "pane", false],
    ["medium", true, "pane", false],
    ["medium", false, "sheet", true],
    ["narrow", true, "pane", false],
    ["narrow", false, "sheet", true],
  ] as const)("%s class, pane open %s: the toggle acts on the %s; a selected question opens a sheet: %s", (cls, open, target, sheet) => {
    expect(toggleTarget(cls, open)).toBe(target);
    expect(selectionOpensSheet(cls, open)).toBe(sheet);
  });

  const fallback = { sidebar: 18, centre: 52, inspector: 30 };
  it.each([
    [{ sidebar: 20, centre: 50, inspector: 30 }, { sidebar: 20, centre: 50, inspector: 30 }],
    [{ sidebar: 5, centre: 65, inspector: 30 }, { sidebar: 12, centre: 58, inspector: 30 }],
    [{ sidebar: 0, centre: 60, inspector: 40 }, { sidebar: 0, centre: 60, inspector: 40 }],
    [{ sidebar: 30, centre: 10, inspector: 60 }, { sidebar: 30, centre: 30, inspector: 40 }],
    [{ sidebar: 30, centre: 20, inspector: 50 }, { sidebar: 30, centre: 30, inspector: 40 }],
    [{ sidebar: "x", centre: 50, inspector: 30 }, fallback],
    [null, fallback],
    [{ sidebar: Number.NaN, centre: 50, inspector: 30 }, fallback],
  ])("restores %j", (saved, want) => {
    expect(restorePaneSizes(saved, fallback)).toEqual(want);
  });
});

describe("context menu", () => {
  it("shows the five actions by default", () => {
    expect(contextMenuEntries(readContextMenu(memoryStore())).map((e) => (e.kind === "item" ? e.label : "—"))).toEqual([
      "刷新",
      "排列方式",
      "显示左栏",
      "显示右栏",
      "切换深浅色",
    ]);
  });

  it("separates the groups only when both are present, in group order", () => {
    const store = memoryStore({ "kv-context-menu": JSON.stringify(["new-question", "toggle-theme", "bogus", "open-settings"]) });
    expect(contextMenuEntries(readContextMenu(store)).map((e) => (e.kind === "item" ? e.action : "—"))).toEqual([
      "toggle-theme",
      "—",
      "open-settings",
      "new-question",
    ]);
    expect(contextMenuEntries(["new-question"]).map((e) => e.kind)).toEqual(["item"]);
    expect(contextMenuEntries([])).toEqual([]);
    expect(readContextMenu(memoryStore({ "kv-context-menu": "{" }))).toEqual([
      "reload",
      "view-toggle",
      "toggle-left",
      "toggle-right",
      "toggle-theme",
    ]);
  });

  it("cycles the list views", () => {
    expect([nextView("list"), nextView("compact"), nextView("card"), nextView("waterfall")]).toEqual([
      "compact",
      "card",
      "waterfall",
      "list",
    ]);
  });

  it("knows empty space from fields, links, media and selections", () => {
    document.body.innerHTML =
      '<main><p id="p">text</p><input id="i"><a href="#" id="a"><span id="s">x</span></a><div data-kv-context><b id="b">x</b></div><div contenteditable="true"><i id="e">x</i></div></main>';
    const el = (id: string) => document.getElementById(id);
    expect(isEmptySpace(el("p"))).toBe(true);
    expect(isEmptySpace(el("p"), "选中")).toBe(false);
    expect(["i", "s", "b", "e"].map((id) => isEmptySpace(el(id)))).toEqual([false, false, false, false]);
  });
});
