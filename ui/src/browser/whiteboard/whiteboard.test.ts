// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { OPEN_EVENT, openWhiteboard, requestedQid, stemSummary, strokePath } from "./whiteboard";

describe("the stem's summary", () => {
  it.each([
    ["a short stem stays whole", "求 $f(x)=x^2$ 的导数。", 160, "求 $f(x)=x^2$ 的导数。"],
    ["white space runs become one space", "  第一行\n\n  第二行\t结束 ", 160, "第一行 第二行 结束"],
    ["a long text is cut at the limit", "一二三四五六七八九十", 4, "一二三四…"],
    ["a formula crossing the limit is left out whole", "已知 $\\frac{1}{2}+x$ 求值", 6, "已知…"],
    ["a formula within the limit is kept", "已知 $x$ 求值", 6, "已知 $x$…"],
    ["display formulas are pieces too", "设 $$a+b=c$$ 则", 5, "设…"],
    ["bracketed formulas are pieces too", "设 \\(a+b\\) 与 \\[c\\] 则", 12, "设 \\(a+b\\) 与…"],
    ["an escaped dollar opens no formula", "价格 \\$5 与 $x$", 8, "价格 \\$5 与…"],
    ["a dollar escaped inside a formula does not close it", "设 $a\\$b$ 后", 4, "设…"],
    ["a command's name is not cut", "见\\textbf{重点}内容", 8, "见…"],
    ["a command that fits keeps its arguments", "见\\frac{1}{2}后续", 13, "见\\frac{1}{2}后…"],
    ["a brace group is not cut", "见{abc{def}}结束", 6, "见…"],
    ["an unclosed formula is one piece to the end", "设 $x+1 未完", 5, "设…"],
    ["nothing fits", "$abcdef$", 3, "…"],
  ])("%s", (_name, stem, max, want) => {
    expect(stemSummary(stem, max)).toBe(want);
  });

  it("keeps every formula it shows balanced", () => {
    const stem = Array.from({ length: 40 }, (_, i) => `第${i}步 $x_{${i}}^2+\\sqrt{${i}}$，`).join("");
    for (let max = 0; max < 300; max += 7) {
      const s = stemSummary(stem, max);
      expect(s.length).toBeLessThanOrEqual(max + 1);
      expect((s.match(/\$/g) ?? []).length % 2).toBe(0);
      expect(s.split("{").length).toBe(s.split("}").length);
    }
  });
});

describe("the pen's strokes", () => {
  it.each([
    [[], ""],
    [[[3, 4]], "M3 4L3 4"],
    [
      [
        [0, 0],
        [10, 5],
        [20, 0],
      ],
      "M0 0L10 5L20 0",
    ],
  ] as const)("draws %j as %s", (points, want) => {
    expect(strokePath(points)).toBe(want);
  });
});

describe("opening the board", () => {
  it("asks the host with the question's id and nothing else", () => {
    const got: (string | null)[] = [];
    const on = (e: Event) => got.push(requestedQid(e));
    window.addEventListener(OPEN_EVENT, on);
    openWhiteboard("q-7");
    window.dispatchEvent(new CustomEvent(OPEN_EVENT, { detail: { qid: 7 } }));
    window.dispatchEvent(new CustomEvent(OPEN_EVENT, { detail: null }));
    window.dispatchEvent(new CustomEvent(OPEN_EVENT, { detail: { qid: "" } }));
    window.removeEventListener(OPEN_EVENT, on);
    expect(got).toEqual(["q-7", null, null, null]);
  });
});
