// A preview that fails, told in a teacher's words: the question by its number and stem, what
// could not be set and why in Chinese, and whether the exported paper sets it all the same.
import { describe, expect, it } from "vitest";
import { createCatalogue } from "../i18n/catalogue";
import { previewFailureOf, previewFailureText, type PreviewFailure } from "./typstFailure";

const Q = "第 3 题（“已知函数 f(x)…”）";
const name = (qid: string, number: number) => (qid === "q-7" && number === 3 ? Q : `? ${qid} ${number}`);
const at = (over: Partial<PreviewFailure>): PreviewFailure => ({ problem: "translate", qid: "q-7", number: 3, picture: null, ...over });

describe("a preview failure", () => {
  it.each([
    // What only the preview's Typst lacks: the exported paper sets it.
    [at({ kind: "unsupported_macro", payload: "mid" }), `预览无法排版${Q}中的命令 \\mid；导出的试卷不受影响`],
    [at({ kind: "unsupported_macro", payload: "[" }), `预览无法排版${Q}中的公式里的方括号“[”；导出的试卷不受影响`],
    [at({ kind: "invalid_asset_reference", payload: "format", picture: "动图.gif" }), `预览无法排版${Q}中的图片 动图.gif（预览只显示 PNG、JPG 和 PDF 图片）；导出的试卷不受影响`],
    [at({ kind: "invalid_asset_reference", payload: "width", picture: "圆.png" }), `预览无法排版${Q}中的图片 圆.png 的宽度（预览只认以 cm、mm、pt 或 em 为单位的数字宽度）；导出的试卷不受影响`],
    [at({ kind: "invalid_asset_reference", payload: "option", picture: "圆.png" }), `预览无法排版${Q}中的图片 圆.png 的选项（预览只认 width= 这一种选项）；导出的试卷不受影响`],
    [at({ kind: "invalid_asset_reference", payload: "prefix", picture: "" }), `预览无法排版${Q}中的图片（图片路径不在 assets/ 下）；导出的试卷不受影响`],
    [at({ kind: "unsupported_macro", payload: "$" }), `预览无法排版${Q}中的符号“$”；导出的试卷不受影响`],
    // A character outside ASCII: the paper sets it only where one of its fonts has it, and the
    // export names those it lacks; the preview does not say the paper is fine.
    [at({ kind: "unsupported_macro", payload: "阴" }), `预览无法排版${Q}中的符号“阴”；导出的试卷用 XeLaTeX 排它，试卷的字体里没有的字，导出时会指出`],
    [at({ kind: "unsupported_macro", payload: "🀄" }), `预览无法排版${Q}中的符号“🀄”；导出的试卷用 XeLaTeX 排它，试卷的字体里没有的字，导出时会指出`],
    [
      { problem: "header", kind: "unsupported_macro", payload: "阴", picture: null } as PreviewFailure,
      "预览无法排版试卷标题、说明或大题标题中的符号“阴”；导出的试卷用 XeLaTeX 排它，试卷的字体里没有的字，导出时会指出",
    ],
    [at({ problem: "id" }), `预览无法排版${Q}中的题目编号（预览只认由小写字母、数字和 - 组成的编号）；导出的试卷不受影响`],
    // A picture the paper does not find or read either: what to do.
    [
      at({ kind: "invalid_asset_reference", payload: "missing", picture: "圆.png" }),
      `预览找不到${Q}中的图片 圆.png：这道题的文件夹和其中的 assets/ 里都没有它，导出试卷时同样会缺这张图；请在编辑题目中用「添加媒体」加上它`,
    ],
    [
      at({ kind: "invalid_asset_reference", payload: "outside", picture: "../x.png" }),
      `预览不读${Q}中的图片 ../x.png：它的路径离开了这道题的文件夹，导出的试卷同样不读；请把图片放进这道题的 assets/，并只写文件名`,
    ],
    // What the question itself must mend.
    [at({ kind: "unterminated_math" }), `预览无法排版${Q}：公式（$ 没有配对），请在编辑题目中改好这道题`],
    [at({ kind: "malformed_environment", payload: "problem" }), `预览无法排版${Q}：环境 problem（没有对应的 \\end），请在编辑题目中改好这道题`],
    [at({ kind: "missing_argument", payload: "frac" }), `预览无法排版${Q}：命令 \\frac 的参数（参数不完整），请在编辑题目中改好这道题`],
    [at({ kind: "missing_argument", payload: "math group" }), `预览无法排版${Q}：公式里的花括号（参数不完整），请在编辑题目中改好这道题`],
    [at({ kind: "disallowed_typst_block", payload: "budget_loop_count" }), `预览无法排版${Q}：Typst 代码块（循环超过 4 个），请在编辑题目中改好这道题`],
    [at({ kind: "disallowed_typst_block", payload: "#read" }), `预览无法排版${Q}：Typst 代码块（含不允许的 #read），请在编辑题目中改好这道题`],
    [at({ kind: "missing_choices" }), `预览无法排版${Q}：选项（选择题缺少 choices 环境），请在编辑题目中改好这道题`],
    [at({ problem: "answers" }), `预览无法排版${Q}：答案（无法从题目中取出答案），请在编辑题目中改好这道题`],
    // The paper's own texts.
    [{ problem: "header", kind: "unsupported_macro", payload: "mid", picture: null } as PreviewFailure, "预览无法排版试卷标题、说明或大题标题中的命令 \\mid；导出的试卷不受影响"],
  ])("%j reads as one sentence", async (failure, sentence) => {
    const i18n = await createCatalogue("zh-CN");
    const text = previewFailureText((k, v) => i18n.t(k, v ?? {}), failure, name);
    expect(text).toBe(sentence);
    // Never the translator's English reason word, never the question's id.
    expect(text).not.toMatch(/prefix|missing|outside|budget_|q-7/);
  });

  it("is read from the error's context, and only from a whole one", () => {
    const error = (context: unknown) => ({ kind: "command", code: "E-CMD-PREVIEW", messageKey: "errors.legacy.cmd_preview", context, detail: "x" });
    expect(previewFailureOf(error({ qid: "q-7", number: 3, problem: "translate", kind: "invalid_asset_reference", payload: "missing", picture: "圆.png" }))).toEqual({
      problem: "translate",
      qid: "q-7",
      number: 3,
      kind: "invalid_asset_reference",
      payload: "missing",
      picture: "圆.png",
    });
    expect(previewFailureOf(error({ problem: "header", kind: "unsupported_macro", payload: "mid", picture: null }))?.problem).toBe("header");
    expect(previewFailureOf(error(null))).toBeNull();
    expect(previewFailureOf(error({ problem: "translate", qid: "q-7" }))).toBeNull();
    expect(previewFailureOf(error({ problem: "other", qid: "q-7", number: 1 }))).toBeNull();
    expect(previewFailureOf("[E_CMD_PREVIEW] 题目 q-7 无法转换为 Typst")).toBeNull();
  });
});
