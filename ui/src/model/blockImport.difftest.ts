// Every source the block import writes must pass the command-line linter (KOVRIN_CLI, the built
// `kovrin`) without a finding of level error: the back end stages them as written, and a
// candidate that fails lint cannot be approved.
import { describe, expect, it } from "vitest";
import { buildSources } from "./blockImport";
import { cli, lintErrorRules } from "./cliLint";


const S = "=== 题目开始 ===";
const E = "=== 题目结束 ===";
const block = (...ls: string[]) => [S, ...ls, E].join("\n");

// Blocks of every kind and every field, with the characters a META value must quote.
const TEXT = [
  block("题干: 已知 $x^2=4$，求 $x$。", "选项:", "A. $2$", "B. $-2$", "C. $\\pm 2$", "  两行的选项", "D. 无解", "答案: C", "解析: 开方", "", "得 $\\pm2$", "难度: 40", "知识点: 方程、平方根", "年份: 2024", "分值: 2.5", "来源: 人教版 #1, \"必修\""),
  block("题干: 下列说法正确的是", "选项: A) 甲", "选项: B) 乙", "C) 丙", "D) 丁", "答案: a c"),
  block("题干: 选出一项", "选项:", "甲", "乙", "答案: B", "难度: 0"),
  block("题干: $1 \\in \\{1,2\\}$", "答案: √", "知识点: 集合"),
  block("题干: 空集是任何集合的真子集", "答案: 错", "分值: 2"),
  block("题干: 求 $f(x)=x^2$ 的导数。", "答案: $f'(x)=2x$", "解析: 按定义", "难度: 100", "来源: %%END-META 试卷"),
  block("题干: 只有题干的解答题"),
  block("题干: 多行题干", "", "第二段", "答案:", "", "第一行答案", "第二行答案"),
].join("\n\n");

function lintErrors(sources: string[]): string[] {
  return lintErrorRules(sources).flatMap((rules, i) => rules.map((rule) => `${i}: ${rule}`));
}

describe.skipIf(!cli)("sources written by the block import pass kovrin lint", () => {
  it("no written source has an error", () => {
    const built = buildSources(TEXT, "数学");
    expect(built.kind).toBe("sources");
    if (built.kind !== "sources") return;
    expect(built.sources).toHaveLength(8);
    // The back end gives the id when staging; the linter wants one in a library file.
    const withIds = built.sources.map((s, i) => s.content.replace("%%KOVRIN-META v=0.1\n", `%%KOVRIN-META v=0.1\n%% id: blk-${i + 1}\n`));
    expect(lintErrors(withIds)).toEqual([]);
  });

  it("the linter does find an error in a faulty source", () => {
    // Guards the check above against a linter that reads nothing.
    expect(lintErrors(["%%KOVRIN-META v=0.1\n%% id: bad-1\n%% difficulty: 300\n%%END-META\n\\begin{question}\nx\n\\end{question}\n"])).not.toEqual([]);
  });
});
