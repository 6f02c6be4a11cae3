// How sentences name a question: its place and the start of its stem, never its id.
import { describe, expect, it } from "vitest";
import { createCatalogue } from "../i18n/catalogue";
import { paperLabel, paperNumber, questionName, stemStart } from "./questionName";

describe("the start of a stem", () => {
  it.each([
    // A formula is kept whole or left out, and loses its delimiters.
    ["已知函数 $f(x)=x^2+1$，求 $f(2)$ 的值。", "已知函数 f(x)=x^2+1，求…"],
    ["设 \\(a>0\\)，则", "设 a>0，则"],
    // Pictures are not words.
    ["如图\\includegraphics[width=3cm]{圆.png}，求三角形的面积。", "如图，求三角形的面积。"],
    ["\\includegraphics{圆.png}", ""],
    // On one line, paragraphs joined by a space.
    ["第一行\n\n  第二行", "第一行 第二行"],
    ["   ", ""],
    // A line break between two Chinese characters is no space, as on paper; beside a letter it is.
    ["  两行\n  题干  ", "两行题干"],
    ["如图\\includegraphics{圆.png}，\n已知圆 O 的半径为 2，求它的周长与面积各是多少。", "如图，已知圆 O 的半径为 2，求它的周…"],
    ["a\nb 和 c", "a b 和 c"],
    // Cut after 20 characters, never inside a formula.
    ["已知函数 $f(x)=x^2+2x+1$ 的最小值是多少？", "已知函数 f(x)=x^2+2x+1…"],
    ["已知 $\\dfrac{1}{2}+\\dfrac{1}{3}$ 的值", "已知…"],
    ["二十个字以内的题干不截断", "二十个字以内的题干不截断"],
  ])("%j starts %j", (stem, start) => {
    expect(stemStart(stem)).toBe(start);
  });
});

describe("a question's name", () => {
  it("is its number on the paper and the start of its stem, or the number alone", async () => {
    const i18n = await createCatalogue("zh-CN");
    const t = (k: string, v?: Record<string, unknown>) => i18n.t(k, v ?? {});
    expect(questionName(t, paperLabel(t, 3), "已知函数 $f(x)=x^2+1$，求 $f(2)$ 的值。")).toBe("第 3 题（“已知函数 f(x)=x^2+1，求…”）");
    expect(questionName(t, paperLabel(t, 3), undefined)).toBe("第 3 题");
    expect(questionName(t, "练习 2", "\\includegraphics{圆.png}")).toBe("练习 2");
  });

  it("numbers a question by its first place on the paper, across the groups", () => {
    const plan = { groups: [{ items: [{ qid: "a" }, { qid: "b" }] }, { items: [{ qid: "c" }, { qid: "b" }] }] };
    expect(paperNumber(plan, "a")).toBe(1);
    expect(paperNumber(plan, "c")).toBe(3);
    expect(paperNumber(plan, "b")).toBe(2);
    expect(paperNumber(plan, "z")).toBeNull();
  });
});
