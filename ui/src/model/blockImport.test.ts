import { describe, expect, it } from "vitest";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { candidateQuestion } from "../ipc/testing/records";
import {
  BlockMapError,
  buildSources,
  COPY_PROMPT,
  COPY_PROMPT_LINES,
  parseBlocks,
  questionSource,
  questionToDraft,
  stageSources,
  type ParsedQuestion,
} from "./blockImport";
import { readDraft } from "./draft";
import { parseQuestion, readMetaForm, readMetaKeys, readMetaVersion } from "./questionSource";

const S = "=== 题目开始 ===";
const E = "=== 题目结束 ===";
const lines = (...ls: string[]) => ls.join("\n");

const TWO_BLOCKS = lines(
  "下面是整理好的题目：",
  S,
  "题干: 已知 $x^2=4$，",
  "求 $x$ 的值。",
  "选项:",
  "A. $2$",
  "B. $-2$",
  "C. $\\pm 2$",
  "  补充说明",
  "D. 无解",
  "答案: C",
  "解析: 开方得",
  "",
  "$x=\\pm2$",
  "难度: 40",
  "知识点: 一元二次方程、平方根，开方；",
  "方程",
  "年份: 2024",
  "分值: 2.5",
  "来源： 人教版必修一",
  E,
  "",
  S,
  "  题干：证明 $\\sqrt2$ 是无理数。  ",
  "答案: 反证法。",
  E,
  E,
  "结尾的话",
);

const err = (line: number, code: string, params: Record<string, string> = {}) => ({ line, code, params });

describe("parseBlocks", () => {
  it("reads two blocks with every field", () => {
    const r = parseBlocks(TWO_BLOCKS);
    expect(r.errors).toEqual([]);
    expect(r.questions).toEqual<ParsedQuestion[]>([
      {
        content: "已知 $x^2=4$，\n求 $x$ 的值。",
        options: ["A. $2$", "B. $-2$", "C. $\\pm 2$\n补充说明", "D. 无解"],
        answer: "C",
        analysis: "开方得\n\n$x=\\pm2$",
        difficulty: 40,
        knowledgePoints: ["一元二次方程", "平方根", "开方", "方程"],
        suggestedYear: 2024,
        suggestedScore: 2.5,
        suggestedSource: "人教版必修一",
      },
      { content: "证明 $\\sqrt2$ 是无理数。", options: [], answer: "反证法。", analysis: "", knowledgePoints: [] },
    ]);
  });

  // Each case: the text and the errors (line, code, params) it must give, in order.
  const cases: [string, string, ReturnType<typeof err>[], number?][] = [
    ["repeated 选项 lines are all kept", lines(S, "题干: 选", "选项: A. 一", "选项: B. 二", "B2 续", "答案: A", E), [], 1],
    ["a second 题干 is a duplicate at its line", lines(S, "题干: 一", "答案: 对", "题干: 二", E), [err(4, "duplicate-field", { field: "题干" })], 1],
    ["lines after a duplicate have no current field", lines(S, "题干: 一", "题干: 二", "续行", E), [err(3, "duplicate-field", { field: "题干" }), err(4, "content-before-field")], 1],
    ["a field given empty first may be given again", lines(S, "题干:", "", "题干: 正文", E), [], 1],
    ["an unknown field with no current field", lines(S, "备注: 无", "题干: x", E), [err(2, "unknown-field", { field: "备注" })], 1],
    ["text before any field", lines(S, "这是题目", "题干: x", E), [err(2, "content-before-field")], 1],
    ["empty lines before any field are ignored", lines(S, "", "  ", "题干: x", E), [], 1],
    ["a start line inside an open block", lines("前言", S, "题干: 一", S, "题干: 二", E), [err(2, "missing-block-end")], 1],
    ["an open block at the end of the text", lines(S, "题干: 一", E, S, "题干: 二"), [err(4, "missing-block-end")], 1],
    ["no start line at all", lines("题干: 一", E), [err(0, "no-block")], 0],
    ["an empty text", "", [err(0, "no-block")], 0],
    ["a block without a stem", lines(S, "答案: A", E, S, "题干: 有", E), [err(1, "missing-content")], 1],
    ["difficulty above 100", lines(S, "题干: x", "难度: 101", E), [err(3, "invalid-difficulty")], 1],
    ["difficulty not digits", lines(S, "题干: x", "难度: 中等", E), [err(3, "invalid-difficulty")], 1],
    ["difficulty 0 and 100 are valid", lines(S, "题干: x", "难度: 0", E, S, "题干: y", "难度：100", E), [], 2],
    ["a year with 年", lines(S, "题干: x", "年份: 2024年", E), [err(3, "invalid-year")], 1],
    ["a score with a unit", lines(S, "题干: x", "分值: 5分", E), [err(3, "invalid-score")], 1],
    ["a score of .5", lines(S, "题干: x", "分值: .5", E), [err(3, "invalid-score")], 1],
    ["a multi-line value is checked whole, at its first line", lines(S, "题干: x", "分值: 2", "3", E), [err(3, "invalid-score")], 1],
    ["the full-width colon and blanks before it", lines(S, "题干 ： x", "答案：对", E), [], 1],
    ["an unknown field after a stem line is stem text", lines(S, "题干: 读下文", "注意: 单位是米", E), [], 1],
    ["a field name longer than six letters is plain text", lines(S, "这是一个很长的名字: 值", "题干: x", E), [err(2, "content-before-field")], 1],
    ["an end line outside a block is ignored", lines(E, S, "题干: x", E, E), [], 1],
  ];
  it.each(cases)("%s", (_name, text, want, questions) => {
    const r = parseBlocks(text);
    expect(r.errors.map(({ line, code, params }) => ({ line, code, params }))).toEqual(want);
    if (questions !== undefined) expect(r.questions).toHaveLength(questions);
  });

  it("keeps the content of each case where it belongs", () => {
    expect(parseBlocks(lines(S, "题干: 选", "选项: A. 一", "选项: B. 二", "B2 续", "答案: A", E)).questions[0].options).toEqual(["A. 一", "B. 二\nB2 续"]);
    expect(parseBlocks(lines(S, "题干: 读下文", "注意: 单位是米", E)).questions[0].content).toBe("读下文\n注意: 单位是米");
    expect(parseBlocks(lines(S, "题干: 一", "答案: 对", "题干: 二", E)).questions[0].content).toBe("一");
    expect(parseBlocks(lines(S, "选项:", "甲", "乙", "题干: x", E)).questions[0].options).toEqual(["甲", "乙"]);
    expect(parseBlocks(lines(S, "选项:", "引言", "A. 甲", "续", "B. 乙", "题干: x", E)).questions[0].options).toEqual(["引言", "A. 甲\n续", "B. 乙"]);
  });

  it("gives each error a message of its own", () => {
    const r = parseBlocks(lines(S, "题干: 一", "题干: 二", E));
    expect(r.errors[0].message).toContain("题干");
  });
});

const q = (over: Partial<ParsedQuestion>): ParsedQuestion => ({ content: "题", options: [], answer: "", analysis: "", knowledgePoints: [], ...over });
const FOUR = ["A. 一", "B. 二", "C. 三", "D. 四"];

describe("questionToDraft: the answer", () => {
  const ok: [string, Partial<ParsedQuestion>, { kind: string; type: string; correct?: boolean[]; judge?: boolean; mode?: string }][] = [
    ["lower-case a c: multi, first and third", { options: FOUR, answer: "a c" }, { kind: "choice", type: "多选题", correct: [true, false, true, false], mode: "multi" }],
    ["one letter: single", { options: FOUR, answer: " b " }, { kind: "choice", type: "单选题", correct: [false, true, false, false], mode: "single" }],
    ["letters with 、 and ，", { options: FOUR, answer: "A、B，D" }, { kind: "choice", type: "多选题", correct: [true, true, false, true], mode: "multi" }],
    ["unlabelled options take A, B, … by position", { options: ["甲", "乙", "丙"], answer: "C" }, { kind: "choice", type: "单选题", correct: [false, false, true] }],
    ["√ without options: judgement, correct", { answer: "√" }, { kind: "judge", type: "判断题", judge: true }],
    ["TRUE in any case", { answer: "TRUE" }, { kind: "judge", type: "判断题", judge: true }],
    ["错误: judgement, wrong", { answer: "错误" }, { kind: "judge", type: "判断题", judge: false }],
    ["✗", { answer: "✗" }, { kind: "judge", type: "判断题", judge: false }],
    ["another text: a solve question", { answer: "$x=2$" }, { kind: "solve", type: "解答题" }],
  ];
  it.each(ok)("%s", (_name, over, want) => {
    const d = questionToDraft(q(over), "数学");
    expect(d.kind).toBe(want.kind);
    expect(d.meta.type).toBe(want.type);
    if (want.correct) expect(d.choices.map((c) => c.correct)).toEqual(want.correct);
    if (want.mode) expect(d.choiceMode).toBe(want.mode);
    if (want.judge !== undefined) expect(d.correct).toBe(want.judge);
  });

  const refused: [string, Partial<ParsedQuestion>, string, string[]][] = [
    ["A E for four options", { options: FOUR, answer: "A E" }, "import:protocolImport.mapFailedOutOfRange", ["E"]],
    ["a letter no option carries", { options: ["A. 一", "C. 三"], answer: "B" }, "import:protocolImport.mapFailedOutOfRange", ["B"]],
    ["a letter given twice", { options: FOUR, answer: "A, C, a" }, "import:protocolImport.mapFailedDuplicated", ["A"]],
    ["a label given twice", { options: ["A. 一", "A. 二", "B. 三"], answer: "B" }, "import:protocolImport.mapFailedDuplicated", ["A"]],
    ["an answer in words for options", { options: FOUR, answer: "第一项" }, "import:protocolImport.mapFailed", []],
    ["no answer for options", { options: FOUR, answer: "" }, "import:protocolImport.mapFailed", []],
    ["letters with another separator", { options: FOUR, answer: "A/B" }, "import:protocolImport.mapFailed", []],
  ];
  it.each(refused)("%s is refused", (_name, over, key, letters) => {
    let caught: unknown;
    try {
      questionToDraft(q(over), "数学");
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(BlockMapError);
    expect((caught as BlockMapError).key).toBe(key);
    expect((caught as BlockMapError).letters).toEqual(letters);
  });

  it("takes the label off the option text", () => {
    expect(questionToDraft(q({ options: ["A．一", "B）二\n续", "C：三"], answer: "B" }), "").choices.map((c) => c.text)).toEqual(["一", "二\n续", "三"]);
  });
});

describe("questionSource", () => {
  it("writes META, body and analysis that read back as the question", () => {
    const [first] = parseBlocks(TWO_BLOCKS).questions;
    const src = questionSource(first, "数学");
    expect(readMetaVersion(src)).toBe("v=0.1");
    expect(readMetaKeys(src)).not.toContain("id");
    const meta = readMetaForm(src);
    expect(meta).toMatchObject({ type: "单选题", subject: "数学", difficulty: "40", year: "2024", score: "2.5", source: "人教版必修一", answer: "[C]" });
    expect(meta.points).toEqual(["一元二次方程", "平方根", "开方", "方程"]);
    const view = parseQuestion(src);
    expect(view.kind).toBe("choice");
    expect(view.choices.map((c) => c.correct)).toEqual([false, false, true, false]);
    expect(view.choices[2].text).toContain("补充说明");
    expect(view.analysis).toEqual([{ type: "text", content: "开方得\n\n$x=\\pm2$" }]);
    // The review pane opens it in the form.
    expect(readDraft(src).mode).toBe("draft");
  });

  it("writes a judgement and a solve question", () => {
    const judge = questionSource(q({ content: "$1>0$", answer: "对" }), "数学");
    expect(parseQuestion(judge).judge).toBe(true);
    expect(readMetaForm(judge).answer).toBe("true");
    const solve = questionSource(q({ content: "求导", answer: "$2x$" }), "");
    const view = parseQuestion(solve);
    expect(view.kind).toBe("solve");
    expect(view.solution).toBe("$2x$");
    expect(readMetaForm(solve).subject).toBeUndefined();
  });
});

describe("buildSources", () => {
  it("names the sources in order", () => {
    const r = buildSources(TWO_BLOCKS, "数学");
    expect(r.kind).toBe("sources");
    if (r.kind !== "sources") return;
    expect(r.sources.map((s) => s.fileName)).toEqual(["protocol-import-1.tex", "protocol-import-2.tex"]);
    expect(parseQuestion(r.sources[1].content).kind).toBe("solve");
  });

  it("a text with one faulty block builds nothing", () => {
    const r = buildSources(lines(S, "题干: 好", E, S, "题干: 坏"), "数学");
    expect(r).toMatchObject({ kind: "parseErrors", errors: [{ code: "missing-block-end", line: 4 }] });
  });

  it("a question that cannot be mapped stops the run with its number", () => {
    const r = buildSources(lines(S, "题干: 好", "答案: 对", E, S, "题干: 坏", "选项:", "A. 1", "B. 2", "答案: A E", E), "");
    expect(r.kind).toBe("mapFailed");
    if (r.kind !== "mapFailed") return;
    expect(r.index).toBe(2);
    expect((r.error as BlockMapError).letters).toEqual(["E"]);
  });
});

describe("stageSources", () => {
  it("stages all in one call and keeps the failed ones", async () => {
    const back = new FakeBackend({ import_stage_texts: () => ({ candidates: [candidateQuestion({ item_id: "p1" })], failures: [{ file: "protocol-import-2.tex", error: "坏" }] }) });
    const sources = [
      { fileName: "protocol-import-1.tex", content: "a" },
      { fileName: "protocol-import-2.tex", content: "b" },
    ];
    const out = await stageSources(back.invoke, "/lib", sources);
    expect(back.calls).toEqual([["import_stage_texts", { libPath: "/lib", files: sources }]]);
    expect(out.candidates).toHaveLength(1);
    expect(out.failed).toEqual([sources[1]]);
    expect(out.failures).toEqual([{ file: "protocol-import-2.tex", error: "坏" }]);
  });
});

describe("the copy prompt", () => {
  it("has its 23 lines", () => {
    expect(COPY_PROMPT_LINES).toHaveLength(23);
    expect(COPY_PROMPT.split("\n")).toHaveLength(23);
    expect([COPY_PROMPT_LINES[1], COPY_PROMPT_LINES[15], COPY_PROMPT_LINES[21]]).toEqual(["", "", ""]);
    expect(COPY_PROMPT_LINES[3]).toBe(S);
    expect(COPY_PROMPT_LINES[14]).toBe(E);
    expect(COPY_PROMPT_LINES[22]).toBe("待整理的题目：");
  });

  it("its own example block parses", () => {
    const example = COPY_PROMPT_LINES.slice(3, 15).join("\n");
    const r = parseBlocks(example);
    // The example's placeholders are no valid numbers; everything else reads as fields.
    expect(r.errors.map((e) => e.code)).toEqual(["invalid-difficulty", "invalid-year", "invalid-score"]);
  });
});
