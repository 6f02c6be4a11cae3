import { afterEach, describe, expect, it } from "vitest";
import { parseQuestion } from "../model/questionSource";
import { setShell } from "../ipc/shell";
import { FakeShell } from "../ipc/testing/fakeShell";
import { CHOICE_SOURCE, CHOICE_STEM } from "./aiFixtures";
import { checkTikz, figureSnippet, generateFigure, insertIntoQuestion, tikzPrompt, typstPrompt } from "./figure";

afterEach(() => setShell(undefined));

const TIKZ = "\\begin{tikzpicture}\\draw (0,0) circle (1);\\end{tikzpicture}";

describe("inserting a snippet into the question", () => {
  it.each([
    [
      "before the choices",
      "\\begin{question}\n题干\n\\begin{choices}\n\\item a\n\\end{choices}\n\\end{question}",
      "\\begin{question}\n题干\nS\n\\begin{choices}\n\\item a\n\\end{choices}\n\\end{question}",
    ],
    [
      "before the first problem",
      "\\begin{question}\n材料\\begin{problem}x\\end{problem}\n\\end{question}",
      "\\begin{question}\n材料\nS\n\\begin{problem}x\\end{problem}\n\\end{question}",
    ],
    ["at the end of the body", "\\begin{question}\n题干\n\\end{question}", "\\begin{question}\n题干\nS\\end{question}"],
    ["an empty body", "\\begin{question}\\end{question}", "\\begin{question}S\\end{question}"],
    [
      "past a commented-out question",
      "% \\begin{question} old \\end{question}\n\\begin{question}\nq\n\\end{question}",
      "% \\begin{question} old \\end{question}\n\\begin{question}\nq\nS\\end{question}",
    ],
  ])("%s", (_, source, want) => expect(insertIntoQuestion(source, "S")).toBe(want));

  it("refuses a source without a question environment", () => {
    expect(() => insertIntoQuestion("% only\n\\begin{solution}x\\end{solution}", "S")).toThrow(
      "当前源码缺少可插入的 question 环境",
    );
  });

  it("a TikZ figure lands inside the fixture's question, before its choices", () => {
    const out = insertIntoQuestion(CHOICE_SOURCE, figureSnippet("tikz", TIKZ));
    expect(out).toContain(`${CHOICE_STEM}\n${TIKZ}\n\\begin{choices}`);
    expect(parseQuestion(out).choices).toHaveLength(2);
  });
});

describe("checking figure code", () => {
  it.each([
    [42, "不是文本"],
    ["x".repeat(12_001), "超过 12000 个字符"],
    [`${TIKZ}\n${TIKZ}`, "恰好包含一个"],
    ["\\begin{tikzpicture}", "恰好包含一个"],
    [`% c\n${TIKZ}`, "开头"],
    [`${TIKZ} %`, "结尾"],
  ])("refuses %j", (code, message) => expect(() => checkTikz(code)).toThrow(message));

  it("takes trimmed TikZ and wraps Typst", () => {
    expect(checkTikz(`  ${TIKZ}\n`)).toBe(TIKZ);
    expect(figureSnippet("typst", "#block[]")).toBe("\\begin{kvqtypst}\n#block[]\n\\end{kvqtypst}");
    expect(() => figureSnippet("typst", "  ")).toThrow("Typst 绘图代码不能为空");
  });
});

describe("figure prompts", () => {
  it("the TikZ prompt names the description and the stem, and the repair adds the diagnostics", () => {
    const p = tikzPrompt("  圆  ", ` ${CHOICE_STEM} `);
    expect(p.split("\n").slice(0, 7)).toEqual([
      "你是熟悉 exam-zh 模板的数学几何图形专家。请根据描述生成一个可编译的 TikZ 几何图形。",
      "",
      "图形描述：",
      "圆",
      "",
      "当前题干：",
      CHOICE_STEM,
    ]);
    const repaired = tikzPrompt("圆", "题", { candidate: TIKZ, diagnostics: "E".repeat(5000) });
    expect(repaired.endsWith(`上一次候选 TikZ：\n${TIKZ}\n\n编译诊断：\n${"E".repeat(4000)}\n请修复后重新输出。`)).toBe(true);
  });
  it("the Typst prompt asks for a #block and forbids file access", () => {
    const p = typstPrompt("圆", "题");
    expect(p).toContain("#block[...]");
    expect(p).toContain("include、image、read、import、sys、plugin");
  });
});

describe("generating a figure", () => {
  const question = parseQuestion(CHOICE_SOURCE);
  const folders = { templateDir: "/t", cacheDir: "/c" };
  const choice = { provider: { kind: "deep_seek" as const }, model: "m" };

  it("needs the render folders and an AI choice", async () => {
    await expect(generateFigure("tikz", "圆", question, "/lib", {}, choice)).rejects.toThrow(
      "editor:editorView.tikzRenderConfigMissing",
    );
    await expect(generateFigure("tikz", "圆", question, "/lib", folders, null)).rejects.toThrow(
      "editor:editorView.tikzAiDisabled",
    );
  });

  it.each([
    ["tikz", "ai_generate_tikz"],
    ["typst", "ai_generate_typst_figure"],
  ] as const)("%s goes to %s with the request fields", async (mode, command) => {
    const shell = new FakeShell().onRaw(command, () => ({
      success: true,
      tikz: TIKZ,
      png_path: "/c/x.png",
      attempts: 2,
      diagnostics: [],
    }));
    setShell(shell);
    const out = await generateFigure(mode, "圆", question, "/lib", folders, choice);
    expect(out).toEqual({ success: true, attempts: 2, code: TIKZ, pngPath: "/c/x.png", diagnostics: [] });
    const request = shell.callsOf(command)[0].args.request as Record<string, unknown>;
    expect(Object.keys(request).sort()).toEqual(["cache_dir", "model", "prompt", "provider", "qid_hash", "template_dir"]);
    expect(request.prompt).toContain(CHOICE_STEM);
  });
});
