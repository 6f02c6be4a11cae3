// The inbox as the screens see it: the rows `inbox_list` answers, what each source type means
// for review, the confidence levels, which candidates the two batch boxes may take, and the
// ordered issues list of one item. Pure functions only, so the rules can be checked on their own.

/** Where an inbox row comes from; the back end spells the failed OCR page "ocr_page". */
export type InboxOrigin = "pending" | "library" | "ocr_page";
export type InboxStatus = "ready_to_import" | "needs_review" | "failed";

import type { CandidateQuestion, Flag, InboxError, InboxItem, LintItem } from "../../ipc/generated/commands";

/** The records of an `inbox_list` row, as the back end's rows declare them. */
export type {
  AnswerVerification,
  CountMismatchWarning,
  DupHint,
  DuplicateHit,
  InboxError,
  InboxItem,
  OcrCandidateMeta,
  OcrRegion,
} from "../../ipc/generated/commands";
/** One finding of the lint on a staged question. */
export type LintFinding = LintItem;
/** One semantic flag the AI check set on a staged question. */
export type SemanticFlag = Flag;
/** One staged question as the back end writes it. */
export type Candidate = CandidateQuestion;

// ---------------------------------------------------------------------------------------------
// Source types

export type SourceBucket = "text" | "ocr" | "word" | "excel" | "web";
/** What the review pane shows on its left: nothing, the source text, or the original image. */
export type LeftPane = "none" | "text" | "image";

export interface SourceTypeInfo {
  label: string;
  bucket: SourceBucket;
  /** A deterministic source gives the same candidate every time: it can be confirmed in bulk. */
  deterministic: boolean;
  leftPane: LeftPane;
}

export const SOURCE_TYPES: Readonly<Record<string, SourceTypeInfo>> = {
  "text-direct": { label: "文本", bucket: "text", deterministic: true, leftPane: "none" },
  "text-ai": { label: "文本(AI)", bucket: "text", deterministic: false, leftPane: "text" },
  ocr: { label: "OCR", bucket: "ocr", deterministic: false, leftPane: "image" },
  "ocr-dedup-hit": { label: "OCR(去重命中)", bucket: "ocr", deterministic: true, leftPane: "image" },
  word: { label: "Word", bucket: "word", deterministic: false, leftPane: "text" },
  "word-ai": { label: "Word(AI)", bucket: "word", deterministic: false, leftPane: "text" },
  excel: { label: "Excel", bucket: "excel", deterministic: true, leftPane: "none" },
  web: { label: "网页", bucket: "web", deterministic: false, leftPane: "text" },
  "web-ai": { label: "网页(AI)", bucket: "web", deterministic: false, leftPane: "text" },
};

export const SOURCE_BUCKETS: readonly SourceBucket[] = ["text", "ocr", "word", "excel", "web"];

/** The source type key of a row: the candidate's, and "ocr" for a failed OCR page. */
export function sourceTypeKey(item: InboxItem): string | undefined {
  if (item.candidate) return item.candidate.source_type;
  if (item.origin === "ocr_page") return "ocr";
  return undefined;
}

/** The table entry of a row's source type; undefined for a type the table does not know. */
export function sourceInfo(item: InboxItem): SourceTypeInfo | undefined {
  const key = sourceTypeKey(item);
  return key !== undefined && Object.hasOwn(SOURCE_TYPES, key) ? SOURCE_TYPES[key] : undefined;
}

export function sourceBucket(item: InboxItem): SourceBucket | undefined {
  return sourceInfo(item)?.bucket;
}

// ---------------------------------------------------------------------------------------------
// Confidence

export type ConfidenceLevel = "invalid" | "good" | "check" | "poor";

export const GOOD_CONFIDENCE = 0.85;
export const CHECK_CONFIDENCE = 0.7;

export function isValidConfidence(c: unknown): c is number {
  return typeof c === "number" && Number.isFinite(c) && c >= 0 && c <= 1;
}

export function confidenceLevel(c: unknown): ConfidenceLevel {
  if (!isValidConfidence(c)) return "invalid";
  if (c >= GOOD_CONFIDENCE) return "good";
  if (c >= CHECK_CONFIDENCE) return "check";
  return "poor";
}

/** A confidence as the badge writes it ("85%"); the invalid ones have no number. */
export function confidencePercent(c: number): string {
  return `${Math.round(c * 100)}%`;
}

// ---------------------------------------------------------------------------------------------
// Kinds of rows

export function hasCandidate(item: InboxItem): item is InboxItem & { candidate: Candidate } {
  return item.candidate !== null && item.candidate !== undefined;
}

/** How many questions wait in the rows: a page whose recognition failed holds none, so it is
 *  listed with the failed pages and not counted. */
export function questionCount(items: readonly InboxItem[]): number {
  return items.filter(hasCandidate).length;
}

/** A whole document staged as raw text, waiting to be restructured: confidence 0, no type and a
 *  note saying why. */
export function isRawCandidate(item: InboxItem): boolean {
  const c = item.candidate;
  if (!c) return false;
  return c.confidence === 0 && !c.type && typeof c.note === "string" && c.note.trim() !== "";
}

/** Staged text written without an id (a pasted block, a hand-written file) is given its id when it
 *  is approved, before the approval checks it; the staged text's missing-id finding therefore
 *  holds nothing up. */
export function idComesWithApproval(f: { rule: string; message: string }): boolean {
  return f.rule === "V-REQ" && f.message === "缺少必填字段：`id`";
}

/** The lint errors that stop a staged candidate from being approved. */
export function blockingLintErrors<F extends { rule: string; severity: string; message: string }>(lint: readonly F[]): F[] {
  return lint.filter((f) => f.severity === "error" && !idComesWithApproval(f));
}

/** The findings of a check counted as the review shows them: errors (those that hold up the
 *  approval), warnings, and informations (a staged text's missing id, which the approval gives,
 *  and the notes of severity info); and the worst of them, which colours the check's line. */
export function lintCounts(lint: readonly { rule: string; severity: string; message: string }[], pending: boolean): { errors: number; warnings: number; infos: number; worst: IssueSeverity } {
  let errors = 0;
  let warnings = 0;
  let infos = 0;
  for (const f of lint) {
    if (f.severity === "error" && !(pending && idComesWithApproval(f))) errors++;
    else if (f.severity === "warning" || f.severity === "warn") warnings++;
    else infos++;
  }
  return { errors, warnings, infos, worst: errors > 0 ? "error" : warnings > 0 ? "warning" : "info" };
}

function lintErrors(c: Candidate): LintFinding[] {
  return blockingLintErrors(c.lint ?? []);
}

export function hasLintError(c: Candidate): boolean {
  return lintErrors(c).length > 0;
}

/** The error to show on a row: the row's own, else the one recorded on its candidate. */
export function itemError(item: InboxItem): InboxError | null {
  return item.error ?? item.candidate?.error ?? null;
}

// ---------------------------------------------------------------------------------------------
// Batch confirmation of deterministic candidates

/** The rows of the batch confirmation box: staged (not yet in the library), not failed, from a
 *  deterministic source. */
export function batchConfirmRows(items: readonly InboxItem[]): InboxItem[] {
  return items.filter(
    (item) =>
      hasCandidate(item) && item.origin === "pending" && item.status !== "failed" && !itemError(item) &&
      sourceInfo(item)?.deterministic === true,
  );
}

/** The box's rows and the candidate ids selected at first: all but those whose lint has an
 *  error (approving those would fail anyway). */
export function batchPreselect(items: readonly InboxItem[]): { rows: InboxItem[]; selected: string[] } {
  const rows = batchConfirmRows(items);
  const selected = rows.filter((item) => !hasLintError(item.candidate!)).map((item) => item.candidate!.item_id);
  return { rows, selected };
}

/** Whether a failed approval may be tried again with a new id: the back end says so in its
 *  message. */
export function offersReassign(message: string): boolean {
  return message.includes("重新分配");
}

// ---------------------------------------------------------------------------------------------
// OCR batch approval

export type OcrCheck =
  | "source"
  | "confidence"
  | "lint"
  | "answerVerification"
  | "semanticFlags"
  | "dupHint"
  | "countMismatch";

export interface TextRef {
  key: string;
  params: Record<string, string | number>;
  /** The flags a semantic-flags text names (each by its catalogue label, else its reason). */
  flags?: SemanticFlag[];
}

export interface OcrIneligible {
  eligible: false;
  /** The check that failed first. */
  check: OcrCheck;
  /** The reason's catalogue key (`import:ocrBatchConfirm.reason.*`) and its parameters. */
  reason: TextRef;
  /** For the checks the catalogue sums up as "needs review": what exactly needs it. */
  detail?: TextRef;
}

export type OcrEligibility = { eligible: true } | OcrIneligible;

const REASON = "import:ocrBatchConfirm.reason.";

/** Whether an OCR candidate may be approved in the batch without being reviewed one by one.
 *  The checks run in a fixed order and the first failing one is the reason. */
export function ocrBatchEligibility(item: InboxItem): OcrEligibility {
  const c = item.candidate;
  if (!c || c.source_type !== "ocr") {
    return { eligible: false, check: "source", reason: { key: REASON + "notOcr", params: {} } };
  }
  if (!isValidConfidence(c.confidence)) {
    return { eligible: false, check: "confidence", reason: { key: REASON + "invalidConfidence", params: {} } };
  }
  if (c.confidence < CHECK_CONFIDENCE) {
    return {
      eligible: false,
      check: "confidence",
      reason: { key: REASON + "lowConfidence", params: { confidence: confidencePercent(c.confidence) } },
    };
  }
  const firstError = lintErrors(c)[0];
  if (firstError) {
    return {
      eligible: false,
      check: "lint",
      reason: { key: REASON + "ruleWithMessage", params: { rule: firstError.rule, message: firstError.message } },
    };
  }
  const review = (check: OcrCheck, detail: TextRef): OcrIneligible => ({
    eligible: false,
    check,
    reason: { key: REASON + "reviewRequired", params: {} },
    detail,
  });
  const verification = c.answer_verification;
  if (!verification || verification.status !== "verified") {
    return review("answerVerification", {
      key: "import:inbox.answerVerificationWarning",
      params: { status: verification?.status ?? "unavailable" },
    });
  }
  const flags = c.flags ?? [];
  if (flags.length > 0) {
    return review("semanticFlags", { key: "import:inbox.semanticFlagWarning", params: { flags: flagCodes(flags) }, flags });
  }
  if (c.dup_hint) {
    return review("dupHint", {
      key: "import:inbox.similarToExisting",
      params: { qid: c.dup_hint.qid, percent: Math.round(c.dup_hint.similarity * 100) },
    });
  }
  if (c.count_mismatch_warning) {
    const w = c.count_mismatch_warning;
    return review("countMismatch", {
      key: "import:inbox.countMismatchWarning",
      params: { expected: w.expected_count, actual: w.actual_count },
    });
  }
  return { eligible: true };
}

function flagCodes(flags: readonly SemanticFlag[]): string {
  return flags.map((f) => f.code).join(", ");
}

/** The rows of the OCR batch box: staged OCR candidates (not library questions under review). */
export function ocrBatchRows(items: readonly InboxItem[]): InboxItem[] {
  return items.filter((item) => hasCandidate(item) && item.origin === "pending" && item.candidate.source_type === "ocr");
}

// ---------------------------------------------------------------------------------------------
// The review pane's issues

export type IssueSeverity = "error" | "warning" | "info";
export type IssueKind =
  | "item-error"
  | "lint"
  | "confidence-invalid"
  | "count-mismatch"
  | "answer-verification"
  | "semantic-flags"
  | "confidence-poor"
  | "dup-hint"
  | "note";

export const ISSUE_KIND_ORDER: readonly IssueKind[] = [
  "item-error",
  "lint",
  "confidence-invalid",
  "count-mismatch",
  "answer-verification",
  "semantic-flags",
  "confidence-poor",
  "dup-hint",
  "note",
];

const SEVERITY_RANK: Record<IssueSeverity, number> = { error: 0, warning: 1, info: 2 };

export interface ReviewIssue {
  kind: IssueKind;
  severity: IssueSeverity;
  /** A blocking issue keeps the candidate from being approved (lint errors). */
  blocking: boolean;
  /** The catalogue text, or `text` for the back end's own words (an error message, a note). */
  message: TextRef | null;
  text?: string;
  /** The findings behind a lint issue, the flags behind a semantic-flags issue. */
  lint?: LintFinding[];
  flags?: SemanticFlag[];
}

function isWarnSeverity(s: string): boolean {
  return s === "warn" || s === "warning" || s === "error";
}

/** The issues of one item, ordered by severity (error, warning, info) and then by kind. */
export function reviewIssues(item: InboxItem): ReviewIssue[] {
  const out: ReviewIssue[] = [];
  const error = itemError(item);
  if (error) {
    out.push({ kind: "item-error", severity: "error", blocking: false, message: null, text: error.message || error.code });
  }
  const c = item.candidate;
  if (c) {
    const lint = c.lint ?? [];
    if (lint.length > 0) {
      const { errors, warnings, infos, worst } = lintCounts(lint, item.origin === "pending");
      out.push({
        kind: "lint",
        severity: worst,
        blocking: errors > 0,
        message: { key: "import:inbox.issueLintSummary", params: { errors, warnings, infos } },
        lint,
      });
    }
    const level = confidenceLevel(c.confidence);
    if (level === "invalid") {
      out.push({
        kind: "confidence-invalid",
        severity: "warning",
        blocking: false,
        message: { key: "import:inbox.confidenceInvalidWarning", params: {} },
      });
    }
    if (c.count_mismatch_warning) {
      const w = c.count_mismatch_warning;
      out.push({
        kind: "count-mismatch",
        severity: "warning",
        blocking: false,
        message: { key: "import:inbox.countMismatchWarning", params: { expected: w.expected_count, actual: w.actual_count } },
      });
    }
    const verification = c.answer_verification;
    if (verification && verification.status !== "verified") {
      out.push({
        kind: "answer-verification",
        severity: verification.status === "mismatch" ? "warning" : "info",
        blocking: false,
        message: { key: "import:inbox.answerVerificationWarning", params: { status: verification.status } },
        text: verification.reason || undefined,
      });
    }
    const flags = c.flags ?? [];
    if (flags.length > 0) {
      out.push({
        kind: "semantic-flags",
        severity: flags.some((f) => isWarnSeverity(f.severity)) ? "warning" : "info",
        blocking: false,
        message: { key: "import:inbox.semanticFlagWarning", params: { flags: flagCodes(flags) }, flags },
        flags,
      });
    }
    if (level === "poor") {
      out.push({
        kind: "confidence-poor",
        severity: "warning",
        blocking: false,
        message: { key: "import:inbox.confidenceLowWarning", params: { confidence: confidencePercent(c.confidence) } },
      });
    }
    if (c.dup_hint) {
      out.push({
        kind: "dup-hint",
        severity: "warning",
        blocking: false,
        message: {
          key: "import:inbox.similarToExisting",
          params: { qid: c.dup_hint.qid, percent: Math.round(c.dup_hint.similarity * 100) },
        },
      });
    }
    if (c.note && c.note.trim() !== "") {
      out.push({ kind: "note", severity: "info", blocking: false, message: null, text: c.note });
    }
  }
  const kindRank = (k: IssueKind) => ISSUE_KIND_ORDER.indexOf(k);
  return out.sort((a, b) => SEVERITY_RANK[a.severity] - SEVERITY_RANK[b.severity] || kindRank(a.kind) - kindRank(b.kind));
}

/** A text reference rendered with a translate function; the status of an answer verification
 *  and the codes of semantic flags are translated too where the catalogue knows them (a flag it
 *  does not know is named by the back end's reason). */
export function renderTextRef(
  t: (key: string, params?: Record<string, unknown>) => string,
  ref: TextRef,
  exists: (key: string) => boolean = () => true,
): string {
  const params: Record<string, unknown> = { ...ref.params };
  if (ref.key === "import:inbox.answerVerificationWarning") {
    const k = `import:inbox.answerVerificationStatus.${String(params.status)}`;
    if (exists(k)) params.status = t(k);
  }
  if (ref.key === "import:inbox.semanticFlagWarning") {
    const flags = ref.flags ?? String(params.flags).split(", ").map((code) => ({ code, reason: "", severity: "" }));
    params.flags = flags
      .map((f) => {
        const k = `import:inbox.confidenceHighlightFlagCode.${f.code}`;
        return exists(k) ? t(k) : f.reason.trim() || f.code;
      })
      .join("、");
  }
  return t(ref.key, params);
}

// ---------------------------------------------------------------------------------------------
// Filters, sort and grouping of the list

export type StatusFilter = "all" | InboxStatus;
export type BucketFilter = "all" | SourceBucket;
export type InboxSort = "confidence" | "time";

export function filterItems(items: readonly InboxItem[], status: StatusFilter, bucket: BucketFilter): InboxItem[] {
  return items.filter(
    (item) => (status === "all" || item.status === status) && (bucket === "all" || sourceBucket(item) === bucket),
  );
}

function timeOf(item: InboxItem): number {
  const t = Date.parse(item.created_at);
  return Number.isNaN(t) ? -Infinity : t;
}

/** Confidence descending (rows without a valid confidence last), or newest first; ties keep the
 *  newer row first, then the back end's order. */
export function sortItems(items: readonly InboxItem[], sort: InboxSort): InboxItem[] {
  const conf = (item: InboxItem) => {
    const c = item.candidate?.confidence;
    return isValidConfidence(c) ? c : -1;
  };
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => {
      if (sort === "confidence") {
        const d = conf(b.item) - conf(a.item);
        if (d !== 0) return d;
      }
      const dt = timeOf(b.item) - timeOf(a.item);
      if (dt !== 0 && !Number.isNaN(dt)) return dt;
      return a.index - b.index;
    })
    .map((x) => x.item);
}

export interface FailureGroup {
  code: string;
  message: string;
  items: InboxItem[];
}

/** The failed rows without a candidate, grouped by their error (same code and message). */
export function failedPageGroups(items: readonly InboxItem[]): FailureGroup[] {
  const groups = new Map<string, FailureGroup>();
  for (const item of items) {
    if (hasCandidate(item) || item.status !== "failed") continue;
    const code = item.error?.code ?? "";
    const message = item.error?.message ?? "";
    const key = `${code}\u0000${message}`;
    let group = groups.get(key);
    if (!group) {
      group = { code, message, items: [] };
      groups.set(key, group);
    }
    group.items.push(item);
  }
  return [...groups.values()];
}
