import { describe, expect, it } from "vitest";
import { applyCardFont, DEFAULT_CARD_FONT, readCardFont } from "./cardFont";
import { memoryStore } from "./testing";

describe("the card font", () => {
  it.each([
    [{}, DEFAULT_CARD_FONT],
    [{ "kv-exam-font": "{oops" }, DEFAULT_CARD_FONT],
    [{ "kv-exam-font": '{"family":"楷体","size":14}' }, { family: "楷体", size: 14, lineHeight: 1.5, letterSpacing: 0 }],
    [{ "kv-exam-font": '{"family":"","size":"big","lineHeight":2,"letterSpacing":0.5}' }, { family: "宋体", size: 12, lineHeight: 2, letterSpacing: 0.5 }],
  ])("%j reads as %j", (stored, font) => {
    expect(readCardFont(memoryStore(stored as Record<string, string>))).toEqual(font);
  });

  it("sets the four variables with their units", () => {
    const set = new Map<string, string>();
    applyCardFont({ style: { setProperty: (k: string, v: string | null) => void set.set(k, String(v)) } }, { family: "宋体", size: 10.5, lineHeight: 1.8, letterSpacing: 1 });
    expect(Object.fromEntries(set)).toEqual({
      "--kv-card-font": '"宋体"',
      "--kv-card-font-size": "10.5pt",
      "--kv-card-line-height": "1.8",
      "--kv-card-letter-spacing": "1px",
    });
  });
});
