// The seven AI actions on one question: the prompt of each purpose, the call through the
// back end's AI path, the reading of the reply, and the application of a confirmed result to
// the library. Results are written only through the question-source model's writers and
// `save_question` (or staged into the import inbox); a reply is never pasted into the source.
//
//   const result = await runAiAction("difficulty", question, libPath, { stage: "高一" });
//   await applyAiResult(question, result, libPath);   // META difficulty set, saved, re-read
import type { AiPurpose as CallPurpose, LibraryMeta as StoredLibraryMeta } from "../ipc/generated/commands";
import { invokeCommand } from "../ipc/invoke";
import {
  parseQuestion,
  readMetaForm,
  writeAnalysis,
  writeMetaForm,
  type MetaFormRecord,
  type QuestionView,
} from "../model/questionSource";
import { currentAiChoice, type AiChoice } from "./modelChoice";
import { parseReplyJson } from "./replyJson";
import { sha256Hex } from "./sha256";

/** The purposes of the question actions; figures ("tikz") have their own path. */
export type AiPurpose = Exclude<CallPurpose, "tikz">;

export const AI_PURPOSES: readonly AiPurpose[] = [
  "explain",
  "variant",
  "difficulty",
  "polish",
  "extract",
  "classify",
  "solve",
];

/** The action's name as the menus show it. */
export const AI_PURPOSE_LABELS: Record<AiPurpose, string> = {
  explain: "解析",
  variant: "变式题",
  difficulty: "难度评估",
  polish: "润色校对",
  extract: "知识点归纳",
  classify: "分类",
  solve: "解题",
};

export interface PolishIssue {
  location: string;
  type: string;
  original: string;
  suggested: string;
}

export type AiResult =
  | { purpose: "explain"; text: string }
  | { purpose: "variant"; tex: string }
  | { purpose: "difficulty"; difficulty: number; reason: string }
  | { purpose: "polish"; issues: PolishIssue[] }
  | { purpose: "extract"; points: string[] }
  | { purpose: "classify"; stage: string; chapter: string; knowledge: string; difficulty: number; reason: string }
  | { purpose: "solve"; solution: string; analysis: string; points: string[] };

/** What the actions read of the library's `read_library` answer. */
export type LibraryMeta = Partial<Pick<StoredLibraryMeta, "stage">>;

// Switched off, the action sends the teacher to the switch on the settings dialog's AI tab.
export const AI_DISABLED_MESSAGE = "AI 已在设置中关闭，请先到「设置 → AI 集成」开启";
const DIFFICULTY_MESSAGE = "AI 返回的 difficulty 必须是 0–100 的整数";

const TEMPLATES: Record<AiPurpose, string> = {
  explain: [
    "你是一位中国 K-12 经验丰富的{{subject}}教师。请为下面这道{{type}}题撰写详细解析（含解题思路 + 步骤 + 易错点 + 知识点）。",
    "",
    "题目：",
    "{{question}}",
    "",
    "参考答案：{{answer}}",
    "",
    "要求：",
    "- 解题思路清晰，分步骤",
    "- 数学公式用 LaTeX（$ 行内 / $$ 块）",
    "- 输出 markdown 格式",
    "- 不超过 300 字",
  ].join("\n"),
  variant: [
    "你是出题专家。基于下面这道{{subject}} {{type}}题，生成 1 道结构相同但数字/场景不同的变式题。",
    "",
    "原题：",
    "{{question}}",
    "",
    "要求：",
    "- 知识点完全相同",
    "- 难度相同（{{difficulty}}）",
    "- 输出 exam-zh .tex 格式（题干 + choices/fillin/solution）",
    "- 在末尾给出参考答案",
  ].join("\n"),
  difficulty: [
    "你是教育评测专家。请评估下面这道{{subject}}题对{{stage}}学生的难度（0-100 整数）。",
    "",
    "题目：",
    "{{question}}",
    "",
    "参考答案：{{answer}}",
    "",
    '输出 JSON：{"difficulty": <0-100>, "reason": "<一句话理由>"}',
  ].join("\n"),
  polish: [
    "你是中文校对专家。检查下面文本的：错字 / 病句 / 数学公式格式 / 标点。",
    "",
    "文本：",
    "{{text}}",
    "",
    '输出 JSON：{"issues": [{"location": "<行号>", "type": "<类型>", "original": "<原文>", "suggested": "<建议>"}]}',
  ].join("\n"),
  extract: [
    "你是教学专家。从下面 N 道题中提取共同的知识点（细到具体小节）。",
    "",
    "题目列表：",
    "{{questions}}",
    "",
    '输出 JSON：{"points": ["<知识点1>", "<知识点2>", ...]}',
  ].join("\n"),
  classify: [
    "你是教育分类专家。请为下面这道题推断学段、章节、知识点和难度（0-100 整数）。",
    "",
    "题目：",
    "{{question}}",
    "",
    "题型：{{type}}",
    "",
    "输出 JSON：",
    '{"stage": "<学段，如 高一/高二/高三/初中>", "chapter": "<章节，如 集合与常用逻辑用语>", "knowledge": "<具体知识点，如 集合的概念>", "difficulty": "<0-100 整数>", "reason": "<一句话理由>"}',
  ].join("\n"),
  solve: [
    "你是经验丰富的{{subject}}教师。请为下面这道{{type}}题撰写规范解答。",
    "",
    "题目：",
    "{{question}}",
    "",
    "要求：",
    "- 规范解答：分步骤写出完整解题过程",
    "- 解析思路：简述本题的切入点和解题策略",
    "- 核心知识点：列出本题涉及的关键知识点",
    "- 数学公式用 LaTeX（$ 行内 / $$ 块）",
    '- 输出 JSON：{"solution": "<规范解答 markdown>", "analysis": "<解析思路>", "points": ["<知识点1>", "<知识点2>"]}',
  ].join("\n"),
};

/** The template with its slots filled; a slot without a value fills in as nothing. */
export function fillTemplate(template: string, slots: Record<string, string | undefined>): string {
  return template.replace(/\{\{(\w+)\}\}/g, (_, name: string) => slots[name] ?? "");
}

/** The prompt of one action on one question. */
export function actionPrompt(purpose: AiPurpose, q: QuestionView, library: LibraryMeta = {}): string {
  const stem = q.stem;
  const slots: Record<AiPurpose, Record<string, string | undefined>> = {
    explain: { subject: q.subject, type: q.type, question: stem, answer: q.answerMeta },
    variant: { subject: q.subject, type: q.type, question: stem, difficulty: q.difficulty?.toString() },
    difficulty: { subject: q.subject, stage: library.stage, question: stem, answer: q.answerMeta },
    polish: { text: stem },
    extract: { questions: stem },
    classify: { question: stem, type: q.type },
    solve: { subject: q.subject, type: q.type, question: stem },
  };
  return fillTemplate(TEMPLATES[purpose], slots[purpose]);
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function shapeError(purpose: AiPurpose, what: string): Error {
  return new Error(`AI 返回的${AI_PURPOSE_LABELS[purpose]}结果格式不对（${what}），未作任何修改`);
}

function text(v: unknown): string {
  return typeof v === "string" ? v : v === undefined || v === null ? "" : String(v);
}

function stringList(purpose: AiPurpose, v: unknown, key: string): string[] {
  if (!Array.isArray(v) || !v.every((x) => typeof x === "string")) throw shapeError(purpose, `${key} 应为文本列表`);
  return v as string[];
}

function difficultyOf(v: unknown): number {
  if (typeof v !== "number" || !Number.isInteger(v) || v < 0 || v > 100) throw new Error(DIFFICULTY_MESSAGE);
  return v;
}

/** The result of a reply's text for a purpose; a reply of another shape fails. */
export function readActionReply(purpose: AiPurpose, reply: string): AiResult {
  if (purpose === "explain") return { purpose, text: reply };
  if (purpose === "variant") return { purpose, tex: reply };
  const value = parseReplyJson(reply);
  switch (purpose) {
    case "difficulty": {
      if (!isObject(value)) throw shapeError(purpose, "应为 JSON 对象");
      return { purpose, difficulty: difficultyOf(value.difficulty), reason: text(value.reason) };
    }
    case "polish": {
      const issues = Array.isArray(value) ? value : isObject(value) ? value.issues : undefined;
      if (!Array.isArray(issues) || !issues.every(isObject)) throw shapeError(purpose, "issues 应为列表");
      return {
        purpose,
        issues: issues.map((i) => ({
          location: text(i.location),
          type: text(i.type),
          original: text(i.original),
          suggested: text(i.suggested),
        })),
      };
    }
    case "extract": {
      const points = Array.isArray(value) ? value : isObject(value) ? value.points : undefined;
      return { purpose, points: stringList(purpose, points, "points") };
    }
    case "classify": {
      if (!isObject(value)) throw shapeError(purpose, "应为 JSON 对象");
      return {
        purpose,
        stage: text(value.stage).trim(),
        chapter: text(value.chapter).trim(),
        knowledge: text(value.knowledge).trim(),
        difficulty: difficultyOf(value.difficulty),
        reason: text(value.reason),
      };
    }
    case "solve": {
      if (!isObject(value) || typeof value.solution !== "string") throw shapeError(purpose, "缺少 solution");
      return {
        purpose,
        solution: value.solution,
        analysis: text(value.analysis),
        points: value.points === undefined ? [] : stringList(purpose, value.points, "points"),
      };
    }
  }
}

/** Runs one action: the choice, the prompt, the call and the reading of its reply. */
export async function runAiAction(
  purpose: AiPurpose,
  question: QuestionView,
  libPath: string,
  libraryMeta: LibraryMeta = {},
  choice?: AiChoice | null,
): Promise<AiResult> {
  const chosen = choice === undefined ? await currentAiChoice(libPath) : choice;
  if (!chosen) throw new Error(AI_DISABLED_MESSAGE);
  const request = {
    provider: chosen.provider,
    model: chosen.model,
    prompt: actionPrompt(purpose, question, libraryMeta),
    purpose,
    qid_hash: sha256Hex(question.id),
  };
  const reply = await invokeCommand("ai_invoke", { libPath, request });
  return readActionReply(purpose, reply.text);
}

// A META value must stay on its line: the back end's META writer refuses a line break, and so
// does this side, instead of folding the AI's text into one line.
function oneLine(key: string, value: string): string {
  if (/[\r\n]/.test(value)) throw new Error(`AI 返回的 ${key} 含有换行，不能写入 META，未作任何修改`);
  return value;
}

function withMeta(source: string, change: (record: MetaFormRecord) => void): string {
  const record = readMetaForm(source);
  change(record);
  return writeMetaForm(source, record);
}

/** The analysis block a `solve` result writes. */
function solveBlock(result: Extract<AiResult, { purpose: "solve" }>): string {
  return `**规范解答**\n\n${result.solution}\n\n**解析思路**\n\n${result.analysis}`;
}

/** The question's new source for a result; null when the result writes nothing to it. */
export function resultSource(question: QuestionView, result: AiResult): string | null {
  const source = question.raw;
  switch (result.purpose) {
    case "explain":
      return writeAnalysis(source, { type: "text", content: result.text });
    case "difficulty":
      return withMeta(source, (r) => {
        r.difficulty = String(result.difficulty);
      });
    case "extract":
      return withMeta(source, (r) => {
        r.points = result.points.map((p) => oneLine("points", p));
      });
    case "classify":
      return withMeta(source, (r) => {
        const chapter = oneLine("chapter", result.stage ? `${result.stage}/${result.chapter}` : result.chapter);
        r.chapter = chapter;
        r.difficulty = String(result.difficulty);
        // An empty knowledge point says nothing about the points: the existing ones stay.
        const knowledge = oneLine("points", result.knowledge);
        if (knowledge !== "") r.points = [knowledge];
      });
    case "solve": {
      return withMeta(writeAnalysis(source, { type: "text", content: solveBlock(result) }), (r) => {
        r.points = result.points.map((p) => oneLine("points", p));
      });
    }
    case "variant":
    case "polish":
      return null;
  }
}

/**
 * The text of the analysis a result would write over: `explain` and `solve` replace the
 * question's analysis block without a label. Undefined when there is none (or it is empty, or
 * already what the result writes), so that applying takes nothing the teacher wrote.
 */
export function replacedAnalysis(question: QuestionView, result: AiResult): string | undefined {
  if (result.purpose !== "explain" && result.purpose !== "solve") return undefined;
  const current = question.analysis.find((a) => a.type === "text" && !a.label);
  if (!current || current.content.trim() === "") return undefined;
  const next = result.purpose === "explain" ? result.text : solveBlock(result);
  return current.content.trim() === next.trim() ? undefined : current.content;
}

/** Writes a confirmed result into the library; gives the question as read again after a save. */
export async function applyAiResult(question: QuestionView, result: AiResult, libPath: string): Promise<QuestionView> {
  if (result.purpose === "variant") {
    await invokeCommand("import_stage_text", {
      libPath,
      fileName: `ai-variant-${question.id}.tex`,
      content: result.tex,
    });
    return question;
  }
  const next = resultSource(question, result);
  if (next === null) return question;
  await invokeCommand("save_question", { id: question.id, content: next, libPath });
  const [fresh] = await invokeCommand("get_questions", { ids: [question.id] });
  return fresh ? parseQuestion(fresh.raw) : parseQuestion(next);
}
