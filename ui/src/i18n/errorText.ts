// Application errors as the teacher reads them: the sentence for an error, the short detail and
// the code of any failure value. The error is whatever a command rejected with, so every
// function here accepts any value and never throws.
//
//   errorText(i18n, { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "…" })
//   // "操作失败，请检查路径或权限"
import type { i18n as I18n } from "i18next";
import { hasText } from "./catalogue";

export type Severity = "error" | "warning" | "info";
export type FileEventName =
  | "conflictedCopy"
  | "diskFull"
  | "locked"
  | "renamed"
  | "invalidUtf8"
  | "missingId"
  | "writeFailed"
  | "corruptLibrary";

export type AppError =
  | { kind: "lint"; rule: string; file: string; line: number; messageKey: string; severity?: Severity }
  | {
      kind: "external";
      provider?: string;
      status?: number | null;
      code: string;
      messageKey: string;
      retryable?: boolean;
      detail?: string;
    }
  | {
      kind: "backgroundTask";
      task?: string;
      attempt?: number;
      code?: string;
      messageKey: string;
      retryable?: boolean;
      detail?: string;
    }
  | { kind: "fileEvent"; event: FileEventName; path?: string; code?: string; severity: Severity; detail?: string }
  | { kind: "command"; code: string; messageKey: string; context?: unknown; detail?: string }
  | { kind: "panic"; message: string; location?: string | null; backtrace?: string | null };

export type ErrorKind = AppError["kind"];
const KINDS: ReadonlySet<string> = new Set(["lint", "external", "backgroundTask", "fileEvent", "command", "panic"]);

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/** The error as an application error, or undefined when it is not one (an unknown error). */
export function asAppError(error: unknown): AppError | undefined {
  if (!isRecord(error) || typeof error.kind !== "string" || !KINDS.has(error.kind)) return undefined;
  return error as AppError;
}

/** "errors.cmd.io" → "errors:cmd.io": the first "." becomes ":"; a key without "." is kept. */
export function catalogueKey(messageKey: string): string {
  const dot = messageKey.indexOf(".");
  return dot < 0 ? messageKey : `${messageKey.slice(0, dot)}:${messageKey.slice(dot + 1)}`;
}

const UNKNOWN_FALLBACK = "Unknown error";

// Looks a key up without the missing-key warning and without showing the key: undefined when
// the catalogue has no text for it in the current language or the fallback.
function lookup(i18n: I18n, key: string, values?: Record<string, unknown>): string | undefined {
  if (!key || !hasText(i18n, key)) return undefined;
  return String(i18n.t(key, values ?? {}));
}

function unknownText(i18n: I18n): string {
  return lookup(i18n, "errors:unknown") ?? UNKNOWN_FALLBACK;
}

/**
 * The text of a back-end message key: the catalogue's text; else, in Chinese, the back end's own
 * (Chinese) `detail`; else the unknown-error text.
 */
export function keyText(i18n: I18n, messageKey: string, detail?: string): string {
  const text = lookup(i18n, catalogueKey(messageKey));
  if (text !== undefined) return text;
  if ((i18n.language ?? "").startsWith("zh") && detail) return detail;
  return unknownText(i18n);
}

function lintText(i18n: I18n, e: Extract<AppError, { kind: "lint" }>): string {
  return lookup(i18n, catalogueKey(str(e.messageKey))) ?? `${e.file}:${e.line} ${e.rule}`;
}

// Failures whose message key is shared by the causes of a whole service (every account-service
// failure has one key), told by their code where the teacher has something to do about it.
const CODE_TEXTS: Record<string, string> = {
  "E-CONTRIB-NOT-LOGGED-IN": "errors:account.notSignedIn",
  "E-WECHAT-NOT-LOGGED-IN": "errors:account.notSignedIn",
};

function codeTextKey(error: unknown): string | undefined {
  const code = errorCode(error);
  if (code === undefined) return undefined;
  return Object.entries(CODE_TEXTS).find(([c]) => sameCode(c, code))?.[1];
}

/** "E-CMD-OCR-AI_SPLIT" → "cmd_ocr_ai_split": the leading "E-"s taken off, lower case, "-" as "_". */
export function legacyKeySuffix(code: string): string {
  return code.replace(/^(?:E-)+/, "").toLowerCase().replace(/-/g, "_");
}

/** The message key the back end gives a failure of `code`: an OCR code's under errors.ocr, an
 *  AI code's under errors.ai, any other under errors.legacy. */
export function messageKeyOfCode(code: string): string {
  const area = /^E-CMD-OCR-/.test(code) ? "ocr" : /^E-EXT-AI-/.test(code) ? "ai" : "legacy";
  return `errors.${area}.${legacyKeySuffix(code)}`;
}

/** The sentence for a failure known only by its code and its text (a failed inbox row, say). */
export function codeSentence(i18n: I18n, code: string, detail?: string): string {
  const own = codeTextKey(code);
  if (own) return lookup(i18n, own) ?? unknownText(i18n);
  return keyText(i18n, messageKeyOfCode(code), detail);
}

/**
 * The short text of a failure as a teacher reads it, for placeholders such as {{error}}: the
 * catalogue's words for a failure known by its code, else `errorDetail`.
 */
export function teacherDetail(t: (key: string) => string, error: unknown): string {
  const own = codeTextKey(error);
  return own ? t(own) : errorDetail(error);
}

/** The question a render failure is of, where the back end names one ("题目 <id> …"); else null. */
export function failedQuestionOf(detail: string): string | null {
  return /题目 (\S+) /.exec(detail)?.[1] ?? null;
}

/** Where a failed compile stopped, as the back end tells it in the error's context: the question
 *  (its id, its folder, and where the document puts it: its number on a paper, its label in a
 *  handout) and the picture refused there, with why when the picture is there but cannot be
 *  printed; null when the context names no question. */
export interface CompileFailurePlace {
  qid: string;
  number: number | null;
  label: string | null;
  folder: string;
  picture: string | null;
  problem: string | null;
}

export function compileFailurePlace(error: unknown): CompileFailurePlace | null {
  const app = asAppError(error);
  if (!app || app.kind !== "command") return null;
  const c = app.context as Record<string, unknown> | null | undefined;
  if (!c || typeof c !== "object" || typeof c.qid !== "string") return null;
  const number = typeof c.number === "number" ? c.number : null;
  const label = typeof c.label === "string" ? c.label : null;
  if (number === null && label === null) return null;
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  return { qid: c.qid, number, label, folder: text(c.folder) ?? "", picture: text(c.picture), problem: text(c.pictureProblem) };
}

/** The sentence for an application error; any other value gives the unknown-error text. */
export function errorText(i18n: I18n, error: unknown): string {
  const e = asAppError(error);
  if (!e) return unknownText(i18n);
  const own = e.kind === "panic" ? undefined : codeTextKey(e);
  if (own) return lookup(i18n, own) ?? unknownText(i18n);
  switch (e.kind) {
    case "command":
    case "external":
    case "backgroundTask":
      return keyText(i18n, str(e.messageKey), str(e.detail));
    case "fileEvent":
      return keyText(i18n, `errors.file.${str(e.event)}`, str(e.detail));
    case "lint":
      return lintText(i18n, e);
    case "panic":
      return lookup(i18n, "errors:panic", { message: str(e.message) }) ?? unknownText(i18n);
  }
}

/** The short text of any failure, for placeholders such as {{error}} and {{message}}. */
export function errorDetail(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (isRecord(error)) {
    if (typeof error.detail === "string") return error.detail;
    if (typeof error.code === "string") return error.code;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

// The code must end the word: "Failed to read" has no code "F".
const LEADING_CODE = /^\s*\[?([A-Z][A-Z0-9_-]*)(?=$|[\s:\]])/;

/** The code of a failure: an object's `code`, or the (optionally bracketed) code a message starts with. */
export function errorCode(error: unknown): string | undefined {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : undefined;
  if (text !== undefined) {
    const m = LEADING_CODE.exec(text);
    return m ? m[1] : undefined;
  }
  if (isRecord(error) && typeof error.code === "string") return error.code;
  return undefined;
}

/** Whether two codes are the same, "_" and "-" counting as one (E_CMD_IO = E-CMD-IO). */
export function sameCode(a: string | undefined, b: string | undefined): boolean {
  if (a === undefined || b === undefined) return false;
  return a.replace(/_/g, "-") === b.replace(/_/g, "-");
}
