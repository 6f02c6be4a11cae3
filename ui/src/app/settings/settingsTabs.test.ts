import { describe, expect, it } from "vitest";
import { confirmWordFor, phraseMatches } from "./bindConfirm";
import { openingTab, renderEngineOf, shownTab, visibleTabs } from "./settingsTabs";

describe("settings tabs", () => {
  it("lists every tab in its order, the developer and plug-in tabs only in developer mode", () => {
    expect(visibleTabs(true)).toEqual([
      "account", "appearance", "card", "sidebar", "layout", "ctxmenu", "shortcuts", "media", "ai",
      "notifications", "ocr", "developer", "plugins", "privacy", "advanced", "about",
    ]);
    expect(visibleTabs(false)).toEqual(visibleTabs(true).filter((t) => t !== "developer" && t !== "plugins"));
  });

  it("opens on the account with a session and on the appearance without", () => {
    expect(openingTab(true)).toBe("account");
    expect(openingTab(false)).toBe("appearance");
  });

  it.each([
    ["developer", false, "advanced"],
    ["plugins", false, "advanced"],
    ["developer", true, "developer"],
    ["ai", false, "ai"],
    ["nonsense", true, "advanced"],
  ])("shows %s with developer mode %s as %s", (requested, dev, want) => {
    expect(shownTab(requested, dev)).toBe(want);
  });

  it.each([
    ["xelatex", "xelatex"],
    ["typst", "typst"],
    ["XeLaTeX", "typst"],
    ["pdflatex", "typst"],
    [undefined, "typst"],
  ])("reads the stored engine %s as %s", (stored, want) => {
    expect(renderEngineOf(stored)).toBe(want);
  });
});

describe("the public bind's confirmation word", () => {
  it.each([
    ["我理解风险", true],
    [" 我理解风险", false],
    ["我理解风险 ", false],
    ["我理解", false],
    ["iraog", false],
    ["", false],
  ])("typed %j unlocks: %s", (typed, want) => {
    expect(phraseMatches(typed)).toBe(want);
  });

  it("is sent only for a bind other than the loopback address", () => {
    expect(confirmWordFor("127.0.0.1", "我理解风险")).toBeNull();
    expect(confirmWordFor("0.0.0.0", "我理解风险")).toBe("我理解风险");
  });
});
