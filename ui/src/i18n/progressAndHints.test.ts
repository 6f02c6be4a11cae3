import { describe, expect, it } from "vitest";
import { createCatalogue } from "./catalogue";
import { importProgressText, richBlockHintKey } from "./progressAndHints";

const zh = await createCatalogue("zh-CN");

describe("importProgressText", () => {
  it.each([
    [{ stage: "collecting", status: "started" }, undefined, "正在收集导入内容…"],
    [{ stage: "structuring", status: "progress" }, "x", "正在用 AI 整理题目结构…"],
    [{ stage: "staging", status: "completed", candidateCount: 4 }, "x", "已生成 4 道待审核题目"],
    [{ stage: "completed", status: "completed" }, "x", "已生成 0 道待审核题目"],
    [{ stage: "staging", status: "failed" }, "x", "导入失败"],
    // stages without a text keep the line as it was
    [{ stage: "started", status: "started" }, undefined, undefined],
    [{ stage: "progress", status: "progress" }, "正在提取文档内容…", "正在提取文档内容…"],
    [{ stage: "somethingNew" }, "上一条", "上一条"],
  ])("%j after %s", (event, last, want) => {
    expect(importProgressText(zh, event, last)).toBe(want);
  });

  it("never shows a raw key for any stage the back end sends", () => {
    const stages = ["started", "collecting", "extracting", "progress", "cleaning", "structuring",
      "validating", "verifying", "deduplicating", "staging", "completed", "failed"];
    for (const stage of stages) {
      const text = importProgressText(zh, { stage, status: "progress" }, "上一条") ?? "";
      expect(text, stage).not.toMatch(/dropzone|progress\./);
    }
  });
});

describe("richBlockHintKey", () => {
  it.each([
    ["! Undefined control sequence. l.3 \\foo", "editor:richBlock.hintUndefinedControlSequence"],
    ["! LaTeX Error: Environment tikzpicture undefined.", "editor:richBlock.hintEnvironmentUndefined"],
    ["! Missing $ inserted.", "editor:richBlock.hintMissingMathDelimiter"],
    ["Runaway argument?", "editor:richBlock.hintRunawayArgument"],
    ["! LaTeX Error: File `tikz-cd.sty' not found.", "editor:richBlock.hintFileNotFound"],
    ["! Missing $ inserted. Undefined control sequence", "editor:richBlock.hintUndefinedControlSequence"],
    ["File not found", undefined],
    ["Overfull \\hbox", undefined],
  ])("%s", (message, want) => expect(richBlockHintKey(message)).toBe(want));
});
