// Question sources of every shape the structured draft reads, for the round-trip tests: each
// kind, sub-questions of each kind with their parts in several orders, and the sources that
// must stay in source mode.
const meta = (id: string, type: string, extra = "") =>
  `%%KOVRIN-META v=0.1\n%% id: ${id}\n%% type: ${type}\n%% subject: 数学\n${extra}%%END-META\n`;
const q = (body: string, after = "") => `\\begin{question}\n${body}\n\\end{question}\n${after}`;

export const STRUCTURED_SHAPES: Record<string, string> = {
  choiceSingle: meta("c-1", "单选题", "%% answer: [B]\n") + q("已知 $x^2=4$，则 $x$ 可以是\n\\begin{choices}\n\\item 1\n\\item* 2\n\\item 3\n\\end{choices}"),
  choiceMulti: meta("c-2", "多选题", "%% answer: [B, D]\n%% tags: [代数, 方程]\n") + q("下列正确的是\n\\begin{choices}\n\\item a\n\\item* b\n\\item c\n\\item* d\n\\end{choices}"),
  choiceTextAfter: meta("c-3", "单选题", "%% answer: [A]\n") + q("题干\n\\begin{choices}\\item* 甲 \\item 乙\\end{choices}\n补充说明"),
  choiceSolutionAnalysis:
    meta("c-4", "单选题", "%% answer: [A]\n%% custom_key: 保留\n") +
    q("选一项\n\\begin{choices}\n\\item* $\\frac12$\n\\item $2$\n\\end{choices}", "\\begin{solution}\n因为 $\\frac12<1$。\n\\end{solution}\n\n\\iffalse %%ANALYSIS:text:思路\n先比较大小。\n\\fi\n\n\\iffalse %%ANALYSIS:text\n无标签\n\\fi\n"),
  judgeTrue: meta("j-1", "判断题", "%% answer: true\n") + q("$1\\in\\{1,2\\}$ \\paren[ \\true ]"),
  judgeFalseMiddle: meta("j-2", "判断题", "%% answer: false\n") + q("空集是任何集合的真子集 \\paren[\\false]。"),
  fillOne: meta("f-1", "填空题", '%% answer: ["3"]\n') + q("$1+2=$ \\fillin[3]。"),
  fillTwo: meta("f-2", "填空题", '%% answer: ["x", "2"]\n%% answer_alt: ["x|X", 2]\n') + q("变量 \\fillin[x]，值 \\fillin*[2] 末尾"),
  fillLatex: meta("f-3", "填空题", '%% answer: ["$\\\\frac{1}{2}$"]\n') + q("一半是 \\fillin[$\\frac{1}{2}$]"),
  solve: meta("s-1", "解答题") + q("求 $f(x)=x^2$ 的导数。", "\\begin{solution}\n$f'(x)=2x$。\n\\end{solution}\n"),
  solveNoMeta: q("证明 $\\sqrt2$ 是无理数。", "\n\\begin{solution}反证法。\\end{solution}\n"),
  material:
    meta("m-1", "材料题") +
    q(
      "阅读材料：某班 40 人。\n\\begin{problem}\n男生人数是\n\\begin{choices}\n\\item 10\n\\item* 20\n\\end{choices}\n\\end{problem}\n" +
        "\\begin{problem}女生过半 \\paren[\\false]\\end{problem}\n" +
        "\\begin{problem}平均分 \\fillin[80] 分，最高 \\fillin*[99] 分\\end{problem}\n中间的话\n" +
        "\\begin{problem}\n求方差。\n\\begin{solution}\n$s^2=4$\n\\end{solution}\n\\end{problem}",
    ),
  materialPartsOrder:
    meta("m-2", "材料题") +
    q(
      "材料\\begin{problem}\\begin{choices}(双栏)\\item* 甲\\item 乙\\end{choices}选出正确项\\begin{solution}甲对\\end{solution}尾\\end{problem}" +
        "\\begin{problem}\\begin{solution}先解\\end{solution}再判 \\paren[\\true]\\end{problem}",
    ),
};

// Sources that stay in source mode, with the reason each must give.
export const SOURCE_MODE_SHAPES: [string, string, string][] = [
  ["two question environments", meta("x-1", "单选题") + q("a") + q("b"), "multipleQuestionEnv"],
  ["no question environment", meta("x-2", "单选题") + "只有文字\n", "multipleQuestionEnv"],
  ["unclosed question", meta("x-3", "单选题") + "\\begin{question}\n题\n", "cannotParseQuestion"],
  ["text before the question", meta("x-4", "单选题") + "前言\n" + q("题\n\\begin{choices}\\item* a\\end{choices}"), "cannotParseQuestion"],
  ["a comment before the question", meta("x-5", "单选题") + "% 说明\n" + q("题\n\\begin{choices}\\item* a\\end{choices}"), "cannotParseQuestion"],
  ["text before the META block", "旧标题\n" + meta("x-6", "单选题") + q("题\n\\begin{choices}\\item* a\\end{choices}"), "cannotParseQuestion"],
  ["text after the solution", meta("x-7", "解答题") + q("题", "\\begin{solution}解\\end{solution}\n附记：出自课本\n"), "cannotParseQuestion"],
  ["text after the question", meta("x-8", "单选题") + q("题\n\\begin{choices}\\item* a\\end{choices}", "\\vspace{1em}\n"), "cannotParseQuestion"],
  ["a solution after other text", meta("x-9", "解答题") + q("题", "说明\n\\begin{solution}解\\end{solution}\n"), "cannotParseQuestion"],
  ["a comment line in the body", meta("x-10", "单选题") + q("题\n% 备注\n\\begin{choices}\\item* a\\end{choices}"), "bodyHasComment"],
  ["a comment after text", meta("x-11", "单选题") + q("题 % 备注\n\\begin{choices}\\item* a\\end{choices}"), "bodyHasComment"],
  ["a comment in the solution", meta("x-12", "解答题") + q("题", "\\begin{solution}\n解 % 略\n\\end{solution}\n"), "solutionHasComment"],
  ["an audio analysis", meta("x-13", "解答题") + q("题", "\\begin{solution}解\\end{solution}\n\\iffalse %%ANALYSIS:audio\na.mp3\n\\fi\n"), "onlyTextAnalysis"],
  ["two unlabelled analyses", meta("x-14", "解答题") + q("题", "\\begin{solution}解\\end{solution}\n\\iffalse %%ANALYSIS:text\na\n\\fi\n\\iffalse %%ANALYSIS:text\nb\n\\fi\n"), "duplicateAnalysisLabel"],
  ["two choices environments", meta("x-15", "单选题") + q("\\begin{choices}\\item* a\\end{choices}\\begin{choices}\\item b\\end{choices}"), "multipleChoicesEnv"],
  ["a solve question without solution", meta("x-16", "解答题") + q("只有题干"), "solveNeedsSolution"],
  ["an empty solution", meta("x-17", "解答题") + q("题", "\\begin{solution}\n\\end{solution}\n"), "solveNeedsSolution"],
  ["a nested problem", meta("x-18", "材料题") + q("材料\\begin{problem}外\\begin{problem}内\\paren[\\true]\\end{problem}\\end{problem}"), "materialNestedUnsupported"],
  ["a problem with two choices", meta("x-19", "材料题") + q("材料\\begin{problem}\\begin{choices}\\item* a\\end{choices}\\begin{choices}\\item b\\end{choices}\\end{problem}"), "materialNestedUnsupported"],
  ["a problem with an empty choices environment", meta("x-20", "材料题") + q("材料\\begin{problem}\\begin{choices}空\\end{choices}\\end{problem}"), "materialNestedUnsupported"],
  ["a judge problem with two marks", meta("x-21", "材料题") + q("材料\\begin{problem}甲 \\paren[\\true] 乙 \\paren[\\false]\\end{problem}"), "materialNestedUnsupported"],
  ["a judge question with two marks", meta("x-22", "判断题") + q("甲 \\paren[\\false] 乙 \\paren[\\true]"), "cannotParseQuestion"],
];
