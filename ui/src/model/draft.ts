// The structured draft of a question: the form view of a source (stem, choices, answer,
// solution, analysis texts, sub-questions) and the writer that turns a draft back into a whole
// source. Only sources the draft reproduces open in the form; every other one stays in source
// mode with a reason the editor shows.
//
//   const d = readDraft(source);
//   if (d.mode === "draft") source = writeDraft(source, { ...d.draft, stem: "新题干" });
import {
  findEnvironment,
  parseQuestion,
  readAnalysis,
  readMetaForm,
  readBracket,
  readMetaList,
  readMetaVersion,
  replaceAllAnalysis,
  writeMetaForm,
  type Choice,
  type ChoiceArity,
  type MetaFormRecord,
  type QuestionKind,
} from "./questionSource";

export type DraftKind = "choice" | "judge" | "fill" | "solve" | "material";
export type ProblemKind = "choice" | "judge" | "fill" | "solve";
export type FillCommand = "\\fillin" | "\\fillin*";

export type SourceReason =
  | "multipleQuestionEnv"
  | "cannotParseQuestion"
  | "bodyHasComment"
  | "solutionHasComment"
  | "onlyTextAnalysis"
  | "duplicateAnalysisLabel"
  | "multipleChoicesEnv"
  | "solveNeedsSolution"
  | "materialNestedUnsupported"
  | "unsupportedKind";

export interface DraftAnalysis {
  label: string;
  content: string;
}

export type LayoutPart =
  | { type: "text"; index: number }
  | { type: "choices" }
  | { type: "judge" }
  | { type: "blank"; index: number; command: FillCommand }
  | { type: "solution" };

export interface ProblemDraft {
  kind: ProblemKind;
  stem: string;
  segments: string[];
  blanks: string[];
  choices: Choice[];
  choiceMode: ChoiceArity;
  correct: boolean;
  solution: string;
  choicesPrefix?: string;
  /** Absent for a problem added in the form. */
  layout?: LayoutPart[];
  followingContent: string;
}

export interface Draft {
  kind: DraftKind;
  meta: MetaFormRecord;
  stem: string;
  solution: string;
  analysis: DraftAnalysis[];
  choiceMode: ChoiceArity;
  choices: Choice[];
  correct: boolean;
  segments: string[];
  blanks: string[];
  commands: FillCommand[];
  problems: ProblemDraft[];
}

export type DraftReading =
  | { mode: "draft"; draft: Draft }
  | { mode: "source"; reason: SourceReason; kind?: QuestionKind };

/** A write refused with a catalogue key and its values. */
export class DraftWriteError extends Error {
  constructor(
    readonly key: string,
    readonly values: Record<string, unknown> = {},
    /** The source the draft gave when it does not read back as the draft's kind: it still holds
     *  everything the form had, so a caller can keep it in source mode instead of dropping it. */
    readonly written?: string,
  ) {
    super(key);
  }
}

const HEADER = "%%KOVRIN-META";
const CLOSING = "%%END-META";
const Q_OPEN = "\\begin{question}";
const Q_CLOSE = "\\end{question}";
const DEFAULT_VERSION = "v=0.1";

const count = (text: string, needle: string) => text.split(needle).length - 1;
const isBlankText = (s: string) => s.trim() === "";

// A "%" at a line start or after any character but a backslash.
const COMMENT = /(^|[^\\])%/m;
const hasComment = (s: string) => COMMENT.test(s);

const JUDGE_MARK = /\\paren\[\s*\\(true|false)\s*\]/g;
const FILLIN = /\\fillin(\*?)\[/g;

interface Fillin {
  start: number;
  end: number;
  blank: string;
  command: FillCommand;
}

// Every `\fillin[…]` and `\fillin*[…]` of a text; the bracket is read as the back end reads it.
function fillins(text: string): Fillin[] {
  const out: Fillin[] = [];
  FILLIN.lastIndex = 0;
  let m: RegExpExecArray | null;
  while ((m = FILLIN.exec(text))) {
    const bracket = readBracket(text, m.index + m[0].length - 1);
    if (!bracket) break;
    out.push({ start: m.index, end: bracket.end, blank: bracket.inner, command: m[1] ? "\\fillin*" : "\\fillin" });
    FILLIN.lastIndex = bracket.end;
  }
  return out;
}

function judgeMarks(text: string): { start: number; end: number; value: boolean }[] {
  return [...text.matchAll(JUDGE_MARK)].map((m) => ({ start: m.index ?? 0, end: (m.index ?? 0) + m[0].length, value: m[1] === "true" }));
}

// The META block's span: the first header and the first closing marker after it.
function metaSpan(text: string): { start: number; end: number } | undefined {
  const start = text.indexOf(HEADER);
  if (start < 0) return undefined;
  const close = text.indexOf(CLOSING, start + HEADER.length);
  return close < 0 ? undefined : { start, end: close + CLOSING.length };
}

const choiceModeOf = (choices: Choice[]): ChoiceArity => (choices.filter((c) => c.correct).length > 1 ? "multi" : "single");

// The text of a choices environment's items.
const itemLines = (choices: Choice[]) => choices.map((c) => `\\item${c.correct ? "*" : ""} ${c.text.trim()}`);

const source = (reason: SourceReason, kind?: QuestionKind): DraftReading => (kind === undefined ? { mode: "source", reason } : { mode: "source", reason, kind });

export function emptyDraft(kind: DraftKind, meta: MetaFormRecord): Draft {
  return {
    kind,
    meta,
    stem: "",
    solution: "",
    analysis: [],
    choiceMode: "single",
    choices: [],
    correct: false,
    segments: [],
    blanks: [],
    commands: [],
    problems: [],
  };
}

/** A sub-question the form adds to a material draft: empty texts that already read back as
 * its kind (two choices with the first correct, one blank, an empty solution). */
export function addedProblem(kind: ProblemKind): ProblemDraft {
  const p: ProblemDraft = { kind, stem: "", segments: [], blanks: [], choices: [], choiceMode: "single", correct: false, solution: "", followingContent: "" };
  if (kind === "choice") p.choices = [{ text: "", correct: true }, { text: "", correct: false }];
  if (kind === "fill") {
    p.segments = ["", ""];
    p.blanks = [""];
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// Reading

// One `problem` environment's text as a sub-question; undefined refuses it.
function readProblem(text: string, followingContent: string): ProblemDraft | undefined {
  if (count(text, "\\begin{choices}") > 1 || count(text, "\\begin{solution}") > 1) return undefined;
  const solutionSpan = findEnvironment(text, "solution");
  if (count(text, "\\begin{solution}") === 1 && !solutionSpan) return undefined;
  const choicesSpan = findEnvironment(text, "choices");
  if (count(text, "\\begin{choices}") === 1 && !choicesSpan) return undefined;
  const withoutSolution = solutionSpan ? text.slice(0, solutionSpan.begin) + text.slice(solutionSpan.end) : text;
  const solutionText = solutionSpan ? text.slice(solutionSpan.begin, solutionSpan.end) : "";
  const parsed = parseQuestion(`${Q_OPEN}${withoutSolution}${Q_CLOSE}\n${solutionText}\n`);
  let kind: QuestionKind = parsed.kind;
  if (kind === "material") return undefined;
  if (choicesSpan && parsed.choices.length === 0) return undefined;
  if (kind === "unknown") {
    if (!solutionSpan) return undefined;
    kind = "solve";
  }
  const solution = solutionSpan ? text.slice(solutionSpan.bodyStart, solutionSpan.bodyEnd).trim() : "";

  type Part = { start: number; end: number; part: LayoutPart };
  const parts: Part[] = [];
  if (solutionSpan) parts.push({ start: solutionSpan.begin, end: solutionSpan.end, part: { type: "solution" } });
  if (choicesSpan) parts.push({ start: choicesSpan.begin, end: choicesSpan.end, part: { type: "choices" } });
  const outside = (s: number, e: number) => parts.every((p) => e <= p.start || s >= p.end);
  let correct = false;
  if (kind === "judge") {
    const marks = judgeMarks(text).filter((m) => outside(m.start, m.end));
    if (marks.length !== 1) return undefined;
    correct = marks[0].value;
    parts.push({ start: marks[0].start, end: marks[0].end, part: { type: "judge" } });
  }
  const blanks: string[] = [];
  if (kind === "fill") {
    for (const f of fillins(text).filter((f) => outside(f.start, f.end))) {
      parts.push({ start: f.start, end: f.end, part: { type: "blank", index: blanks.length, command: f.command } });
      blanks.push(f.blank);
    }
  }
  parts.sort((a, b) => a.start - b.start);
  for (let i = 1; i < parts.length; i++) if (parts[i].start < parts[i - 1].end) return undefined;

  const segments: string[] = [];
  const layout: LayoutPart[] = [];
  let at = 0;
  for (const p of parts) {
    layout.push({ type: "text", index: segments.length });
    segments.push(text.slice(at, p.start));
    layout.push(p.part);
    at = p.end;
  }
  layout.push({ type: "text", index: segments.length });
  segments.push(text.slice(at));

  let choicesPrefix: string | undefined;
  if (choicesSpan) {
    const inside = text.slice(choicesSpan.bodyStart, choicesSpan.bodyEnd);
    const first = inside.indexOf("\\item");
    choicesPrefix = first < 0 ? inside : inside.slice(0, first);
  }
  const choices = kind === "choice" ? parsed.choices : [];
  return {
    kind,
    stem: segments[0],
    segments,
    blanks,
    choices,
    choiceMode: choiceModeOf(choices),
    correct,
    solution,
    choicesPrefix,
    layout,
    followingContent,
  };
}

export function readDraft(text: string): DraftReading {
  const meta = metaSpan(text);
  const before = meta ? text.slice(0, meta.start) : "";
  const body = meta ? text.slice(meta.end) : text;
  // 1. Exactly one question environment.
  if (count(body, Q_OPEN) !== 1) return source("multipleQuestionEnv");
  // 2. Text, the question, the rest. Text before the question (or before the META block) is
  // not written again, so a source with any cannot open in the form: an automatic save would
  // drop it without a word.
  const open = body.indexOf(Q_OPEN);
  const close = body.indexOf(Q_CLOSE, open + Q_OPEN.length);
  if (close < 0 || !isBlankText(before) || !isBlankText(body.slice(0, open))) return source("cannotParseQuestion");
  const question = body.slice(open + Q_OPEN.length, close);
  let rest = body.slice(close + Q_CLOSE.length);
  // 3. No comment in the question text.
  if (hasComment(question)) return source("bodyHasComment");
  // 4. A solution right after the question.
  let solution = "";
  const lead = rest.length - rest.trimStart().length;
  if (rest.startsWith("\\begin{solution}", lead)) {
    const span = findEnvironment(rest, "solution", lead);
    if (!span) return source("cannotParseQuestion");
    const inside = rest.slice(span.bodyStart, span.bodyEnd);
    if (hasComment(inside)) return source("solutionHasComment");
    solution = inside.trim();
    rest = rest.slice(span.end);
  }
  // Nothing but analysis blocks may follow: the writer carries only those over.
  if (!isBlankText(replaceAllAnalysis(rest, []))) return source("cannotParseQuestion");
  // 5. Text analysis blocks with distinct labels.
  const blocks = readAnalysis(text);
  if (blocks.some((b) => b.type !== "text")) return source("onlyTextAnalysis");
  const labels = blocks.map((b) => b.label ?? "");
  if (new Set(labels).size !== labels.length) return source("duplicateAnalysisLabel");

  // 6. By kind.
  const parsed = parseQuestion(text);
  const draft = emptyDraft("solve", readMetaForm(text));
  draft.solution = solution;
  draft.analysis = blocks.map((b) => ({ label: b.label ?? "", content: b.content }));
  switch (parsed.kind) {
    case "choice": {
      if (count(question, "\\begin{choices}") !== 1) return source("multipleChoicesEnv");
      const span = findEnvironment(question, "choices");
      if (!span) return source("multipleChoicesEnv");
      draft.kind = "choice";
      draft.stem = (question.slice(0, span.begin) + question.slice(span.end)).trim();
      draft.choices = parsed.choices.map((c) => ({ ...c }));
      draft.choiceMode = choiceModeOf(draft.choices);
      return { mode: "draft", draft };
    }
    case "judge": {
      // With a second mark left in the stem, the written text would read back as the judgement
      // of whichever mark comes first, not the draft's.
      const marks = judgeMarks(question);
      if (marks.length !== 1) return source("cannotParseQuestion");
      draft.kind = "judge";
      draft.stem = (question.slice(0, marks[0].start) + question.slice(marks[0].end)).trim();
      draft.correct = parsed.judge ?? false;
      return { mode: "draft", draft };
    }
    case "fill": {
      draft.kind = "fill";
      let at = 0;
      for (const f of fillins(question)) {
        draft.segments.push(question.slice(at, f.start));
        draft.blanks.push(f.blank);
        draft.commands.push(f.command);
        at = f.end;
      }
      draft.segments.push(question.slice(at));
      draft.stem = draft.segments[0];
      return { mode: "draft", draft };
    }
    case "unknown":
      // No choices, judgement, blanks or solution: a worked question still without its solution.
      return source("solveNeedsSolution");
    case "solve":
      if (solution === "") return source("solveNeedsSolution");
      draft.stem = question.trim();
      return { mode: "draft", draft };
    case "material": {
      const spans: { begin: number; bodyStart: number; bodyEnd: number; end: number }[] = [];
      for (let from = 0; ; ) {
        const span = findEnvironment(question, "problem", from);
        if (!span) break;
        spans.push(span);
        from = span.end;
      }
      if (spans.length !== parsed.problems.length || count(question, "\\begin{problem}") !== spans.length) {
        return source("materialNestedUnsupported");
      }
      draft.kind = "material";
      draft.stem = question.slice(0, spans[0].begin);
      for (let i = 0; i < spans.length; i++) {
        const following = question.slice(spans[i].end, i + 1 < spans.length ? spans[i + 1].begin : question.length);
        const problem = readProblem(question.slice(spans[i].bodyStart, spans[i].bodyEnd), following);
        if (!problem) return source("materialNestedUnsupported");
        draft.problems.push(problem);
      }
      return { mode: "draft", draft };
    }
    default:
      return source("unsupportedKind", parsed.kind);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const letter = (i: number) => (i < LETTERS.length ? LETTERS[i] : `${LETTERS[Math.floor(i / 26) - 1]}${LETTERS[i % 26]}`);

// A `\fillin` or `\fillin*` without brackets: a blank whose answer only the META block holds.
const BARE_FILLIN = /\\fillin(\*)?(?![*[])/g;

// One answer per fill-in of the text, in order, as the back end pairs them: the draft's
// blanks, and for a fill-in without brackets left in the text the old answer at its place.
function fillAnswers(draft: Draft, oldAnswers: string[]): string[] {
  const out: string[] = [];
  draft.segments.forEach((segment, i) => {
    for (const _ of segment.matchAll(BARE_FILLIN)) out.push(oldAnswers[out.length] ?? "");
    if (i < draft.blanks.length) out.push(draft.blanks[i]);
  });
  for (let i = draft.segments.length; i < draft.blanks.length; i++) out.push(draft.blanks[i]);
  return out;
}

function answerOf(draft: Draft, oldAnswers: string[]): string | undefined {
  switch (draft.kind) {
    case "choice":
      return `[${draft.choices.flatMap((c, i) => (c.correct ? [letter(i)] : [])).join(", ")}]`;
    case "judge":
      return draft.correct ? "true" : "false";
    case "fill":
      return `[${fillAnswers(draft, oldAnswers).map((b) => JSON.stringify(b)).join(", ")}]`;
    default:
      return undefined;
  }
}

const mark = (correct: boolean) => (correct ? "\\paren[\\true]" : "\\paren[\\false]");
const solutionEnv = (s: string) => `\\begin{solution}${s}\\end{solution}`;

function choicesEnv(choices: Choice[], prefix: string | undefined): string {
  return `\\begin{choices}${prefix || "\n"}${itemLines(choices).join("\n")}\n\\end{choices}`;
}

function problemText(p: ProblemDraft): string {
  if (!p.layout) {
    let out: string;
    if (p.kind === "choice") out = `${p.stem}\n${choicesEnv(p.choices, p.choicesPrefix)}`;
    else if (p.kind === "judge") out = `${p.stem}${mark(p.correct)}`;
    else if (p.kind === "fill") out = fillText(p.segments, p.blanks, []);
    else out = p.stem;
    if (p.kind === "solve" || p.solution.trim() !== "") out += `\n${solutionEnv(p.solution)}`;
    return out;
  }
  let out = "";
  let solutionWritten = false;
  for (const part of p.layout) {
    if (part.type === "text") out += part.index === 0 && p.kind !== "fill" ? p.stem : (p.segments[part.index] ?? "");
    else if (part.type === "choices") out += choicesEnv(p.choices, p.choicesPrefix);
    else if (part.type === "judge") out += mark(p.correct);
    else if (part.type === "blank") out += `${part.command}[${p.blanks[part.index] ?? ""}]`;
    else {
      out += solutionEnv(p.solution);
      solutionWritten = true;
    }
  }
  if (!solutionWritten && p.solution.trim() !== "") out += `\n${solutionEnv(p.solution)}`;
  return out;
}

function fillText(segments: string[], blanks: string[], commands: FillCommand[]): string {
  let out = segments[0] ?? "";
  blanks.forEach((b, i) => {
    out += `${commands[i] ?? "\\fillin"}[${b}]${segments[i + 1] ?? ""}`;
  });
  return out;
}

function questionText(draft: Draft): string {
  switch (draft.kind) {
    case "choice":
      return `${draft.stem.trim()}\n${choicesEnv(draft.choices, undefined)}`;
    case "judge":
      return `${draft.stem.trim()}${mark(draft.correct)}`;
    case "fill":
      return fillText(draft.segments, draft.blanks, draft.commands);
    case "solve":
      return draft.stem.trim();
    case "material":
      return draft.stem + draft.problems.map((p) => `\\begin{problem}${problemText(p)}\\end{problem}${p.followingContent || "\n"}`).join("");
  }
}

/** The whole new source of `draft`; `source` gives only the META version. */
export function writeDraft(sourceText: string, draft: Draft): string {
  const version = readMetaVersion(sourceText) ?? DEFAULT_VERSION;
  const record: MetaFormRecord = { ...draft.meta, _extra: { ...draft.meta._extra } };
  const answer = answerOf(draft, readMetaList(sourceText, "answer"));
  if (answer === undefined) delete record.answer;
  else record.answer = answer;
  const metaText = writeMetaForm(`${HEADER} ${version}\n${CLOSING}`, record);
  const inner = questionText(draft);
  const wrapped = draft.kind === "material" || draft.kind === "fill" ? `${Q_OPEN}${inner}${Q_CLOSE}` : `${Q_OPEN}\n${inner}\n${Q_CLOSE}`;
  const solution = draft.solution.trim();
  const questionPart = solution === "" ? wrapped : `${wrapped}\n\\begin{solution}\n${solution}\n\\end{solution}`;
  const analysis = draft.analysis
    .filter((a) => a.label.trim() !== "" || a.content.trim() !== "")
    .map((a) => ({ type: "text" as const, label: a.label.trim() || undefined, content: a.content }));
  const written = replaceAllAnalysis(`${metaText}\n\n${questionPart}`, analysis);
  const reparsed = parseQuestion(written).kind;
  if (reparsed !== draft.kind && !(draft.kind === "solve" && solution === "" && reparsed === "unknown")) {
    throw new DraftWriteError("editor:structuredEditor.serializeMismatch", { reparsedKind: reparsed, draftKind: draft.kind }, written);
  }
  return written;
}

/** The form's own refusals before a write: a label with white space, a repeated label. */
export function checkAnalysisLabels(analysis: DraftAnalysis[]): DraftWriteError | undefined {
  const seen = new Set<string>();
  for (const a of analysis) {
    const label = a.label;
    if (/\s/.test(label)) return new DraftWriteError("editor:structuredEditor.analysisLabelHasWhitespace");
    if (seen.has(label)) return new DraftWriteError("editor:structuredEditor.duplicateAnalysisLabel", { label });
    seen.add(label);
  }
  return undefined;
}
