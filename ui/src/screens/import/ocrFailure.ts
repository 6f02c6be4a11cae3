// Why one file of an OCR batch failed, in the words of the catalogue's failure classes
// (`import:dropzone.failure.<class>.title` / `.hint`). The batch answers a failed file with one
// text such as "E-CMD-OCR-FAILED: E-CMD-OCR-AI-SPLIT: E-EXT-AI-429 …": the codes that matter are
// often inside the message, so every code of the code and the message counts, each as a whole
// word (E-CMD-OCR-RUNNER-LEASE-LOST is not E-CMD-OCR-RUNNER-LEASE).
//
//   ocrFailureClass(...splitFailure(file.error))   // "aiQuota"

import type { i18n as I18n } from "i18next";
import type { ErrorCode } from "../../ipc/generated/commands";
import { hasText } from "../../i18n/catalogue";
import { catalogueKey, codeSentence, errorCode, errorDetail, messageKeyOfCode } from "../../i18n/errorText";

export type OcrFailureClass =
  | "leaseLost"
  | "alreadyRunning"
  | "budgetExhausted"
  | "ocrTimeout"
  | "aiKeyInvalid"
  | "aiQuota"
  | "aiSplitFailed"
  | "ocrKeyInvalid"
  | "ocrQuota"
  | "network"
  | "ocrResultUnreadable"
  | "unknown";

export const OCR_FAILURE_CLASSES: readonly OcrFailureClass[] = [
  "leaseLost",
  "alreadyRunning",
  "budgetExhausted",
  "ocrTimeout",
  "aiKeyInvalid",
  "aiQuota",
  "aiSplitFailed",
  "ocrKeyInvalid",
  "ocrQuota",
  "network",
  "ocrResultUnreadable",
  "unknown",
];

const CODE = /E-[A-Z0-9]+(?:[-_][A-Z0-9]+)*/g;
// A code anywhere in a text, as a whole word.
const CODE_WORD = /(^|[^A-Za-z0-9])E[-_][A-Z0-9]+[-_][A-Z0-9]/;

const KEY_TEXTS = ["401", "403", "unauthorised", "unauthorized", "invalid api key", "密钥无效", "key 无效", "authentication"];
const QUOTA_TEXTS = ["429", "quota", "rate limit", "insufficient", "balance", "额度", "余额", "速率限制", "too many requests"];
const NETWORK_TEXTS = ["dns", "connect", "network", "timeout", "connection", "请求发送失败", "error sending request"];
const UNREADABLE_TEXTS = ["content_list", "page_idx", "full.md", "解析", "zip 条目"];

function codesIn(text: string): Set<string> {
  return new Set(text.match(CODE) ?? []);
}

function mentions(lowered: string, texts: readonly string[]): boolean {
  return texts.some((t) => lowered.includes(t));
}

/** The failure class of a failed OCR file; the first matching rule wins. */
export function ocrFailureClass(code: string | undefined, message: string | undefined): OcrFailureClass {
  const text = `${code ?? ""} ${message ?? ""}`;
  const codes = codesIn(text);
  // Only codes of the back end's error table can be named here.
  const has = (...c: ErrorCode[]) => c.some((x) => codes.has(x));
  const lowered = text.toLowerCase();
  if (has("E-CMD-OCR-RUNNER-LEASE-LOST")) return "leaseLost";
  if (has("E-CMD-OCR-LEASE", "E-CMD-OCR-PAGE-LEASE", "E-CMD-OCR-RUNNER-LEASE")) return "alreadyRunning";
  if (has("E-CMD-OCR-AI-BUDGET")) return "budgetExhausted";
  if (has("E-CMD-OCR-TIMEOUT")) return "ocrTimeout";
  if (has("E-CMD-OCR-AI-SPLIT", "E-CMD-OCR-AI_SPLIT")) {
    if (has("E-EXT-AI-401")) return "aiKeyInvalid";
    if (has("E-EXT-AI-429", "E-EXT-AI-QUOTA")) return "aiQuota";
    if (has("E-EXT-AI-TIMEOUT", "E-EXT-AI-NETWORK")) return "network";
    if (mentions(lowered, KEY_TEXTS)) return "aiKeyInvalid";
    if (mentions(lowered, QUOTA_TEXTS)) return "aiQuota";
    return "aiSplitFailed";
  }
  if (has("E-CMD-OCR-PROVIDER", "E-CMD-OCR-COVERAGE")) {
    if (mentions(lowered, KEY_TEXTS)) return "ocrKeyInvalid";
    if (mentions(lowered, QUOTA_TEXTS)) return "ocrQuota";
  }
  if ([...codes].some((c) => c.startsWith("E-CMD-OCR-"))) {
    if (mentions(lowered, NETWORK_TEXTS)) return "network";
    if (mentions(lowered, UNREADABLE_TEXTS)) return "ocrResultUnreadable";
  }
  return "unknown";
}

/** A failure text "CODE: detail" as its leading code and the rest; no code when it starts with none. */
export function splitFailure(text: string | null | undefined): [string | undefined, string] {
  const s = text ?? "";
  const m = /^\s*(E-[A-Z0-9]+(?:[-_][A-Z0-9]+)*)\s*:?\s*/.exec(s);
  return m ? [m[1], s.slice(m[0].length)] : [undefined, s];
}

// The fixed words an OCR failure wraps its cause in, by kind: what follows them is the reason.
// A page of a document whose whole recognition failed carries that failure after "整文档 OCR
// 失败：".
const OCR_WRAPPERS = ["OCR provider 错误：", "OCR 识别失败：", "AI 拆区块失败：", "OCR 未知错误：", "整文档 OCR 失败："];

/**
 * A failure text taken apart: the codes it is wrapped in, outermost first, and the reason inside,
 * the text with its leading codes and the OCR failures' fixed wrapping words taken off, however
 * deep they are nested. "整文档 OCR 失败：E-CMD-OCR-FAILED: E-CMD-OCR-PROVIDER: OCR provider 错误：
 * MinerU 需要 API key" gives E-CMD-OCR-FAILED, E-CMD-OCR-PROVIDER and "MinerU 需要 API key".
 */
function unwrapFailure(text: string | null | undefined): { codes: string[]; cause: string } {
  const codes: string[] = [];
  let rest = (text ?? "").trim();
  for (;;) {
    const [code, after] = splitFailure(rest);
    const wrapper = OCR_WRAPPERS.find((w) => after.startsWith(w));
    const next = (wrapper ? after.slice(wrapper.length) : after).trim();
    if (code !== undefined) codes.push(code);
    if (code === undefined && !wrapper) return { codes, cause: next };
    rest = next;
  }
}

/** The reason inside a failure text ("" when nothing is left): what `unwrapFailure` finds. */
export function failureCause(text: string | null | undefined): string {
  return unwrapFailure(text).cause;
}

/** A failure as a teacher is told it: the sentence to read, and the details line with the codes
 *  and the back end's own text as they were reported (null when it would say no more). */
export interface FailureWords {
  sentence: string;
  details: string | null;
}

/**
 * A failure known by its code and its text (a failed page, a candidate's or a batch row's error):
 * the catalogue's sentence for the code, the back end's own reason where the catalogue has none
 * (or, `withReason`, after it), and the code with the text as the details line.
 */
export function failureLines(i18n: I18n, code: string | undefined, message: string, opts: { withReason?: boolean } = {}): FailureWords {
  const { codes, cause } = unwrapFailure(message);
  // With `withReason`, the innermost code the catalogue has words for is told (a page whose
  // whole document failed carries the page's code outside the cause's own), then the reason
  // inside the text, when it is words of its own (no code in it) that the sentence does not
  // already hold: what the service answered is what the teacher can act on.
  const told = opts.withReason && code ? ([code, ...codes].reverse().find((c) => hasText(i18n, catalogueKey(messageKeyOfCode(c)))) ?? code) : code;
  const said = (told ? codeSentence(i18n, told, cause) : message) || code || "";
  const sentence =
    opts.withReason && code && cause && !said.includes(cause) && !CODE_WORD.test(cause) ? String(i18n.t("import:inbox.failureReason", { sentence: said, reason: cause })) : said;
  const [leading] = splitFailure(message);
  const details = code && message && leading !== code ? `${code}: ${message}` : message || code || "";
  return { sentence, details: details && details !== sentence ? details : null };
}

/**
 * Any failure a command rejected with, told the same way: the code its text begins with chooses
 * the catalogue's sentence ("E-CMD-OCR-RETRY: 未知收件箱条目…" inside an I/O error), and a text
 * without a code is the back end's own words, its code on the details line; no code is ever
 * in the sentence.
 */
export function rejectionLines(i18n: I18n, error: unknown): FailureWords {
  const text = errorDetail(error);
  const [leading] = splitFailure(text);
  if (leading !== undefined) return failureLines(i18n, leading, text);
  // An object's own code only: a plain text's first word is no code.
  const code = typeof error === "object" && error !== null ? errorCode(error) : undefined;
  return { sentence: text, details: code && text && code !== text ? `${code}: ${text}` : null };
}
