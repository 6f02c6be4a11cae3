// An AI failure as the interface reads it: {code, message}. The back end rejects an AI call
// with an error object whose `code` may be one of the AI codes below, and some texts arrive as
// "[E-EXT-AI-429] 请求过于频繁"; the teacher sees the code's catalogue text where the screen
// names the kind of failure, and the message otherwise.
//
//   readAiError({ kind: "external", code: "E-EXT-AI-429", detail: "限流" })
//   // { code: "E-EXT-AI-429", message: "限流" }
//   aiErrorText(i18n, "[E-EXT-AI-TIMEOUT] 60 秒无响应")   // "AI 服务响应超时"
import type { i18n as I18n } from "i18next";
import { hasText } from "../i18n/catalogue";
import { errorDetail, sameCode } from "../i18n/errorText";
import type { ErrorCode } from "../ipc/generated/commands";

// The AI codes of the back end's error table that the interface names; a code the table lacks
// does not type-check.
export const AI_ERROR_CODES = [
  "E-EXT-AI-401",
  "E-EXT-AI-429",
  "E-EXT-AI-500",
  "E-EXT-AI-TIMEOUT",
  "E-EXT-AI-QUOTA",
  "E-EXT-AI-CONTENT_FILTER",
  "E-EXT-AI-NETWORK",
  "E-EXT-AI-DISABLED",
  "E-EXT-AI-UNIMPLEMENTED",
  "E-EXT-AI-ENDPOINT_CHANGED",
  "E-EXT-AI-UNKNOWN",
] as const satisfies readonly ErrorCode[];

export type AiErrorCode = (typeof AI_ERROR_CODES)[number];

export interface AiFailure {
  /** A code of the list for an error object; any "[E-EXT-AI-…]" code for a text; else null. */
  code: string | null;
  message: string;
}

/** The code of the list that `code` names ("_" and "-" count as one), or null. */
export function knownAiCode(code: unknown): AiErrorCode | null {
  if (typeof code !== "string") return null;
  return AI_ERROR_CODES.find((c) => sameCode(c, code)) ?? null;
}

// "[E-EXT-AI-…]" at the very start; the rest, after any blanks, is the message.
const BRACKETED = /^\[(E-EXT-AI-[A-Z0-9_-]*)\]\s*/;

function readText(text: string): AiFailure {
  const m = BRACKETED.exec(text);
  if (!m) return { code: null, message: text };
  return { code: knownAiCode(m[1]) ?? m[1], message: text.slice(m[0].length) };
}

/** The {code, message} of any failure value; never throws. */
export function readAiError(error: unknown): AiFailure {
  if (typeof error === "string") return readText(error);
  if (error instanceof Error) return readText(error.message);
  if (typeof error === "object" && error !== null && !Array.isArray(error)) {
    const e = error as { code?: unknown; detail?: unknown; message?: unknown };
    const code = knownAiCode(e.code);
    if (typeof e.detail === "string" && e.detail !== "") return { code, message: e.detail };
    if (typeof e.message === "string" && e.message !== "") return { code, message: e.message };
    if (typeof e.code === "string" && e.code !== "") return { code, message: e.code };
  }
  return { code: null, message: errorDetail(error) };
}

/**
 * The text shown for an AI failure: a code of the list with its catalogue text `ai:errorCode.<code>`
 * (the message when the catalogue has none), any other failure with its message.
 */
export function aiErrorText(i18n: I18n, error: unknown): string {
  const failure = readAiError(error);
  const code = knownAiCode(failure.code);
  if (code) {
    const key = `ai:errorCode.${code}`;
    if (hasText(i18n, key)) return String(i18n.t(key));
  }
  return failure.message;
}
