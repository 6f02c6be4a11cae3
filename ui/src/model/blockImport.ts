// Questions pasted as plain text in a fixed block format (typically written by an outside chat
// model from the prompt below): the parser, the mapping of a block to a structured draft, the
// source each draft is written as, and the run that stages all sources in one call. Nothing is
// staged while any block is faulty.
//
//   const built = buildSources(text, subject);
//   if (built.kind === "sources") await stageSources(invoke, libPath, built.sources);
import { emptyDraft, writeDraft, type Draft } from "./draft";
import type { Choice, MetaFormRecord } from "./questionSource";
import type { Invoke } from "../ipc/commands";

export const BLOCK_START = "=== 题目开始 ===";
export const BLOCK_END = "=== 题目结束 ===";

export type ParseErrorCode =
  | "missing-content"
  | "invalid-difficulty"
  | "invalid-year"
  | "invalid-score"
  | "missing-block-end"
  | "duplicate-field"
  | "unknown-field"
  | "content-before-field"
  | "no-block";

export interface ParseError {
  /** 1-based; 0 for the whole text. */
  line: number;
  message: string;
  code: ParseErrorCode;
  params: Record<string, string>;
}

export interface ParsedQuestion {
  content: string;
  options: string[];
  answer: string;
  analysis: string;
  difficulty?: number;
  knowledgePoints: string[];
  suggestedYear?: number;
  suggestedScore?: number;
  suggestedSource?: string;
}

export interface BlockParse {
  questions: ParsedQuestion[];
  errors: ParseError[];
}

type Field = "content" | "options" | "answer" | "analysis" | "difficulty" | "points" | "year" | "score" | "source";

const FIELDS: Record<string, Field> = {
  题干: "content",
  选项: "options",
  答案: "answer",
  解析: "analysis",
  难度: "difficulty",
  知识点: "points",
  年份: "year",
  分值: "score",
  来源: "source",
};

// A field name of one to six Chinese characters or Latin letters, optional blanks, a colon
// (ASCII or full-width), then the value's first part.
const FIELD_LINE = /^([\p{Script=Han}A-Za-z]{1,6})[ \t]*[:：](.*)$/u;

const MESSAGES: Record<ParseErrorCode, string> = {
  "missing-content": "缺少题目内容",
  "invalid-difficulty": "难度无效",
  "invalid-year": "年份无效",
  "invalid-score": "分值无效",
  "missing-block-end": "缺少块结束标记",
  "duplicate-field": "字段重复",
  "unknown-field": "未知字段",
  "content-before-field": "字段之前有多余内容",
  "no-block": "没有找到题目块",
};

function error(line: number, code: ParseErrorCode, params: Record<string, string> = {}): ParseError {
  const name = params.field;
  return { line, code, params, message: name ? `${MESSAGES[code]}：${name}` : MESSAGES[code] };
}

interface FieldValue {
  firstLine: number;
  lines: string[];
}

interface OpenBlock {
  firstLine: number;
  fields: Map<Field, FieldValue>;
  current: Field | null;
}

const joined = (v: FieldValue | undefined) => (v ? v.lines.join("\n").trim() : "");

// Options: the non-empty lines; when one of them carries a capital-letter label, an unlabelled
// line continues the option before it (a first unlabelled line stays an option of its own).
const OPTION_LABEL = /^[A-Z][.．、:：)）]/;

function optionsOf(v: FieldValue | undefined): string[] {
  const lines = (v?.lines ?? []).filter((l) => l !== "");
  if (!lines.some((l) => OPTION_LABEL.test(l))) return lines;
  const out: string[] = [];
  for (const l of lines) {
    if (OPTION_LABEL.test(l) || out.length === 0) out.push(l);
    else out[out.length - 1] += `\n${l}`;
  }
  return out;
}

const POINT_SEPARATORS = /[、,，;；\n]/;

function toQuestion(block: OpenBlock, errors: ParseError[]): ParsedQuestion | undefined {
  const f = block.fields;
  const content = joined(f.get("content"));
  if (content === "") {
    errors.push(error(block.firstLine, "missing-content"));
    return undefined;
  }
  const q: ParsedQuestion = {
    content,
    options: optionsOf(f.get("options")),
    answer: joined(f.get("answer")),
    analysis: joined(f.get("analysis")),
    knowledgePoints: joined(f.get("points"))
      .split(POINT_SEPARATORS)
      .map((p) => p.trim())
      .filter((p) => p !== ""),
  };
  const checked = (field: Field, pattern: RegExp, code: ParseErrorCode, accept: (n: number) => boolean = () => true) => {
    const v = joined(f.get(field));
    if (v === "") return undefined;
    const n = Number(v);
    if (pattern.test(v) && accept(n)) return n;
    errors.push(error(f.get(field)!.firstLine, code));
    return undefined;
  };
  const difficulty = checked("difficulty", /^\d+$/, "invalid-difficulty", (n) => n >= 0 && n <= 100);
  const year = checked("year", /^\d+$/, "invalid-year");
  const score = checked("score", /^\d+(\.\d+)?$/, "invalid-score");
  const source = joined(f.get("source"));
  if (difficulty !== undefined) q.difficulty = difficulty;
  if (year !== undefined) q.suggestedYear = year;
  if (score !== undefined) q.suggestedScore = score;
  if (source !== "") q.suggestedSource = source;
  return q;
}

/** The blocks of `text` as questions, and every fault found on the way. */
export function parseBlocks(text: string): BlockParse {
  const questions: ParsedQuestion[] = [];
  const errors: ParseError[] = [];
  let block: OpenBlock | null = null;
  let sawStart = false;
  text.split(/\r\n|\r|\n/).forEach((raw, i) => {
    const lineNo = i + 1;
    const line = raw.trim();
    if (line === BLOCK_START) {
      if (block) errors.push(error(block.firstLine, "missing-block-end"));
      block = { firstLine: lineNo, fields: new Map(), current: null };
      sawStart = true;
      return;
    }
    if (!block) return;
    const open: OpenBlock = block;
    if (line === BLOCK_END) {
      const q = toQuestion(open, errors);
      if (q) questions.push(q);
      block = null;
      return;
    }
    const m = FIELD_LINE.exec(line);
    const known = m ? FIELDS[m[1]] : undefined;
    if (m && known) {
      const held = open.fields.get(known);
      if (held && known === "options") {
        held.lines.push(m[2].trim());
        open.current = known;
      } else if (held && held.lines.some((l) => l !== "")) {
        errors.push(error(lineNo, "duplicate-field", { field: m[1] }));
        open.current = null;
      } else {
        open.fields.set(known, { firstLine: lineNo, lines: [m[2].trim()] });
        open.current = known;
      }
      return;
    }
    if (open.current) {
      open.fields.get(open.current)!.lines.push(line);
      return;
    }
    if (m) errors.push(error(lineNo, "unknown-field", { field: m[1] }));
    else if (line !== "") errors.push(error(lineNo, "content-before-field"));
  });
  if (block) errors.push(error((block as OpenBlock).firstLine, "missing-block-end"));
  if (!sawStart) errors.push(error(0, "no-block"));
  return { questions, errors };
}

// ---------------------------------------------------------------------------------------------
// From a question to a draft

/** A question that cannot become a draft: the catalogue key and the letters at fault. */
export class BlockMapError extends Error {
  constructor(
    readonly key: "import:protocolImport.mapFailed" | "import:protocolImport.mapFailedDuplicated" | "import:protocolImport.mapFailedOutOfRange",
    readonly letters: string[] = [],
  ) {
    super(letters.length ? `${key}: ${letters.join(" ")}` : key);
  }
}

const TRUE_WORDS = new Set(["对", "正确", "是", "true", "t", "√", "✓"]);
const FALSE_WORDS = new Set(["错", "错误", "否", "false", "f", "×", "✗"]);
// Capital letters, with nothing but blanks, "、", "," or "，" between them.
const LETTER_ANSWER = /^[A-Z](?:[\s、,，]*[A-Z])*$/;
const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

const repeated = (xs: string[]) => [...new Set(xs.filter((x, i) => xs.indexOf(x) !== i))];

/** The structured draft of one parsed question; `subject` is the library's current subject. */
export function questionToDraft(q: ParsedQuestion, subject: string): Draft {
  const meta: MetaFormRecord = { _extra: {} };
  if (subject !== "") meta.subject = subject;
  if (q.difficulty !== undefined) meta.difficulty = String(q.difficulty);
  if (q.suggestedYear !== undefined) meta.year = String(q.suggestedYear);
  if (q.suggestedScore !== undefined) meta.score = String(q.suggestedScore);
  if (q.suggestedSource !== undefined) meta.source = q.suggestedSource;
  if (q.knowledgePoints.length > 0) meta.points = [...q.knowledgePoints];
  const draft = emptyDraft("solve", meta);
  draft.stem = q.content;
  if (q.analysis !== "") draft.analysis = [{ label: "", content: q.analysis }];

  if (q.options.length > 0) {
    const answer = q.answer.trim().toUpperCase();
    if (!LETTER_ANSWER.test(answer)) throw new BlockMapError("import:protocolImport.mapFailed");
    const letters = [...answer].filter((c) => LETTERS.includes(c));
    const choices: (Choice & { label: string })[] = q.options.map((o, i) => {
      const labelled = OPTION_LABEL.test(o);
      return { label: labelled ? o[0] : (LETTERS[i] ?? ""), text: labelled ? o.slice(2).trim() : o.trim(), correct: false };
    });
    const twice = [...new Set([...repeated(letters), ...repeated(choices.map((c) => c.label))])];
    if (twice.length > 0) throw new BlockMapError("import:protocolImport.mapFailedDuplicated", twice);
    // A letter past the options, or one no option carries, would mark nothing correct.
    const labels = new Set(choices.map((c) => c.label));
    const outside = letters.filter((l) => LETTERS.indexOf(l) >= choices.length || !labels.has(l));
    if (outside.length > 0) throw new BlockMapError("import:protocolImport.mapFailedOutOfRange", outside);
    draft.kind = "choice";
    draft.choices = choices.map((c) => ({ text: c.text, correct: letters.includes(c.label) }));
    draft.choiceMode = letters.length > 1 ? "multi" : "single";
    meta.type = letters.length > 1 ? "多选题" : "单选题";
    return draft;
  }
  const word = q.answer.trim().toLowerCase();
  if (TRUE_WORDS.has(word) || FALSE_WORDS.has(word)) {
    draft.kind = "judge";
    draft.correct = TRUE_WORDS.has(word);
    meta.type = "判断题";
    return draft;
  }
  draft.solution = q.answer;
  meta.type = "解答题";
  return draft;
}

/** The source of one question, written from an empty source: version "v=0.1", no id. */
export function questionSource(q: ParsedQuestion, subject: string): string {
  return writeDraft("", questionToDraft(q, subject));
}

// ---------------------------------------------------------------------------------------------
// The import run

export interface StageSource {
  fileName: string;
  content: string;
}

export type BuiltSources =
  | { kind: "sources"; sources: StageSource[] }
  | { kind: "parseErrors"; errors: ParseError[] }
  /** `index` is the question's number, from 1. */
  | { kind: "mapFailed"; index: number; answer: string; error: BlockMapError | Error };

export const sourceFileName = (n: number) => `protocol-import-${n}.tex`;

/** Parses `text` and writes one source per question, or says why nothing may be staged. */
export function buildSources(text: string, subject: string): BuiltSources {
  const parsed = parseBlocks(text);
  if (parsed.errors.length > 0) return { kind: "parseErrors", errors: parsed.errors };
  const sources: StageSource[] = [];
  for (let i = 0; i < parsed.questions.length; i++) {
    try {
      sources.push({ fileName: sourceFileName(i + 1), content: questionSource(parsed.questions[i], subject) });
    } catch (e) {
      return { kind: "mapFailed", index: i + 1, answer: parsed.questions[i].answer, error: e instanceof Error ? e : new Error(String(e)) };
    }
  }
  return { kind: "sources", sources };
}

export interface StageOutcome {
  /** The staged candidates as the back end listed them. */
  candidates: unknown[];
  /** The sources that were not staged, for a retry. */
  failed: StageSource[];
  failures: { file: string; error: string }[];
}


const record = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});

/** Stages `sources` with one `import_stage_texts` call; a failed call keeps them all. */
export async function stageSources(invoke: Invoke, libPath: string, sources: StageSource[]): Promise<StageOutcome> {
  const reply = record(await invoke("import_stage_texts", { libPath, files: sources.map((s) => ({ fileName: s.fileName, content: s.content })) }));
  const candidates = Array.isArray(reply.candidates) ? reply.candidates : [];
  const failures = (Array.isArray(reply.failures) ? reply.failures : []).map((f) => ({ file: String(record(f).file ?? ""), error: String(record(f).error ?? "") }));
  const failedNames = new Set(failures.map((f) => f.file));
  return { candidates, failures, failed: sources.filter((s) => failedNames.has(s.fileName)) };
}

/** The prompt the user copies for an outside chat model, line by line. */
export const COPY_PROMPT_LINES: readonly string[] = [
  "请把下面的题目逐题整理成固定格式，严格按照以下规则输出，不要输出格式之外的文字。",
  "",
  "每道题使用一个题目块，块以开始标记开头、以结束标记结尾：",
  "=== 题目开始 ===",
  "题干: 题目正文（公式保留 LaTeX，可多行）",
  "选项:",
  "A. 选项内容（仅选择题，每行一个选项，保留 A. B. C. D. 标号）",
  "答案: 标准答案（选择题填字母）",
  "解析: 解题过程（可多行）",
  "难度: 0-100 的整数，可省略",
  "知识点: 用顿号分隔（也可一行一个），如 一元二次方程、平方根",
  "年份: 整数，可省略",
  "分值: 数字，可省略",
  "来源: 教材或试卷名，可省略",
  "=== 题目结束 ===",
  "",
  "注意：",
  "1. 不要在题干或解析正文中另起一行以「字段名:」开头，否则会被当作字段。",
  "2. 无法确定的可选字段直接省略整行。",
  "3. 多道题依次输出多个题目块。",
  "4. 判断题答案写「对」或「错」，也接受 正确/错误、是/否、true/false、√/✓/×/✗。",
  "",
  "待整理的题目：",
];

export const COPY_PROMPT = COPY_PROMPT_LINES.join("\n");
