// AI-drawn figures for a question: the TikZ and Typst prompts, the request to the back end
// (which asks, checks, compiles and repairs up to its attempts), the checks of the returned
// code and its insertion into the question environment of the source.
//
//   const fig = await generateFigure("tikz", "圆内接正三角形", question, libPath, folders);
//   if (fig.success) source = insertIntoQuestion(source, figureSnippet("tikz", fig.code));
import { invokeCommand } from "../ipc/invoke";
import { blankTexComments, findEnvironment, type QuestionView } from "../model/questionSource";
import { currentAiChoice, type AiChoice } from "./modelChoice";
import { sha256Hex } from "./sha256";

export type FigureMode = "tikz" | "typst";

export interface RenderFolders {
  templateDir?: string;
  cacheDir?: string;
}

export interface FigureOutcome {
  success: boolean;
  attempts: number;
  code?: string;
  pngPath?: string;
  diagnostics: string[];
}

/** A refusal whose text is a catalogue key. */
export class FigureKeyError extends Error {
  constructor(readonly key: string) {
    super(key);
  }
}

const TIKZ_LIMIT = 12_000;
const DIAGNOSTICS_LIMIT = 4000;

export function tikzPrompt(description: string, stem: string, previous?: { candidate: string; diagnostics: string }): string {
  const lines = [
    "你是熟悉 exam-zh 模板的数学几何图形专家。请根据描述生成一个可编译的 TikZ 几何图形。",
    "",
    "图形描述：",
    description.trim(),
    "",
    "当前题干：",
    stem.trim(),
    "",
    "要求：",
    '- 只输出 JSON：{"tikz": "<完整的 tikzpicture 环境>", "explanation": "简短说明"}',
    "- tikz 字段必须是且只能是一个完整的 tikzpicture 环境",
    "- 不要输出 \\documentclass、导言区、\\input、\\include、shell escape 或任何外部文件路径",
    "- 图形应与当前题干语义一致，使用清晰的坐标、标签和必要标注",
  ];
  if (previous) {
    lines.push(
      "",
      "上一次候选 TikZ：",
      previous.candidate,
      "",
      "编译诊断：",
      previous.diagnostics.slice(0, DIAGNOSTICS_LIMIT),
      "请修复后重新输出。",
    );
  }
  return lines.join("\n");
}

export function typstPrompt(description: string, stem: string): string {
  return [
    "你是熟悉 Typst 排版的数学几何图形专家。请根据题干中的图形语义生成一段可编译的 Typst 原生绘图代码。",
    "",
    "图形描述：",
    description.trim(),
    "当前题干：",
    stem.trim(),
    "",
    "要求：",
    '- 只输出 JSON：{"typst": "<一个自包含的 #block[...]，内部用 #place(dx:, dy:) 放置元素>", "explanation": "简短说明"}',
    "- 只使用 place、polygon、line、rect、circle、path 和 text，长度用 pt，数学公式用单个 $ 包围",
    "- 图形不超过 200pt × 160pt，y 轴向下",
    "- 不得访问文件或系统（include、image、read、import、sys、plugin），不得出现连续两个 $",
    "- 图形应与当前题干语义一致",
    "- 结果只进入待审核区，不会自行通过任何题目",
  ].join("\n");
}

/** The TikZ code of a reply, checked; each fault stops with its own message. */
export function checkTikz(code: unknown): string {
  if (typeof code !== "string") throw new Error("AI 返回的 tikz 字段不是文本");
  const tikz = code.trim();
  if (tikz.length > TIKZ_LIMIT) throw new Error(`TikZ 代码超过 ${TIKZ_LIMIT} 个字符`);
  const begins = tikz.split("\\begin{tikzpicture}").length - 1;
  const ends = tikz.split("\\end{tikzpicture}").length - 1;
  if (begins !== 1 || ends !== 1) throw new Error("TikZ 代码必须恰好包含一个 tikzpicture 环境");
  if (!tikz.startsWith("\\begin{tikzpicture}")) throw new Error("TikZ 代码必须以 \\begin{tikzpicture} 开头");
  if (!tikz.endsWith("\\end{tikzpicture}")) throw new Error("TikZ 代码必须以 \\end{tikzpicture} 结尾");
  return tikz;
}

/** The snippet inserted into the question for a figure's code. */
export function figureSnippet(mode: FigureMode, code: string | undefined): string {
  if (mode === "tikz") return checkTikz(code);
  if (code === undefined || code.trim() === "") throw new Error("Typst 绘图代码不能为空");
  return `\\begin{kvqtypst}\n${code}\n\\end{kvqtypst}`;
}

/** The source with `snippet` inside its first question environment, before the problems or choices. */
export function insertIntoQuestion(source: string, snippet: string): string {
  const blanked = blankTexComments(source);
  const q = findEnvironment(blanked, "question");
  if (!q) throw new Error("当前源码缺少可插入的 question 环境");
  const { bodyStart, bodyEnd } = q;
  const body = blanked.slice(bodyStart, bodyEnd);
  const marks = [body.indexOf("\\begin{problem}"), body.indexOf("\\begin{choices}")].filter((i) => i >= 0);
  const at = bodyStart + (marks.length > 0 ? Math.min(...marks) : body.length);
  const before = source.slice(0, at);
  const after = source.slice(at);
  const lead = before.slice(bodyStart) === "" || before.endsWith("\n") ? "" : "\n";
  const tail = after.slice(0, bodyEnd - at) === "" || after.startsWith("\n") ? "" : "\n";
  return `${before}${lead}${snippet}${tail}${after}`;
}

export async function generateFigure(
  mode: FigureMode,
  description: string,
  question: QuestionView,
  libPath: string,
  folders: RenderFolders,
  choice?: AiChoice | null,
): Promise<FigureOutcome> {
  if (!folders.templateDir || !folders.cacheDir) throw new FigureKeyError("editor:editorView.tikzRenderConfigMissing");
  const chosen = choice === undefined ? await currentAiChoice(libPath) : choice;
  if (!chosen) throw new FigureKeyError("editor:editorView.tikzAiDisabled");
  const request = {
    provider: chosen.provider,
    model: chosen.model,
    qid_hash: sha256Hex(question.id),
    template_dir: folders.templateDir,
    cache_dir: folders.cacheDir,
    prompt: mode === "tikz" ? tikzPrompt(description, question.stem) : typstPrompt(description, question.stem),
  };
  const reply = await invokeCommand(mode === "tikz" ? "ai_generate_tikz" : "ai_generate_typst_figure", {
    libPath,
    request,
  });
  return {
    success: reply.success,
    attempts: reply.attempts,
    code: reply.tikz ?? undefined,
    pngPath: reply.png_path ?? undefined,
    diagnostics: reply.diagnostics ?? [],
  };
}
