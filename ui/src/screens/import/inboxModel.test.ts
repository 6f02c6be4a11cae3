import { describe, expect, it, vi } from "vitest";
import { createCatalogue, hasText } from "../../i18n/catalogue";
import {
  batchPreselect,
  confidenceLevel,
  failedPageGroups,
  filterItems,
  isRawCandidate,
  ocrBatchEligibility,
  ocrBatchRows,
  offersReassign,
  renderTextRef,
  reviewIssues,
  sortItems,
  sourceBucket,
  sourceInfo,
  type Candidate,
  type InboxItem,
} from "./inboxModel";
import { notifyInboxChanged, subscribeInbox } from "./inboxEvents";

function candidate(over: Partial<Candidate> = {}): Candidate {
  return {
    item_id: "c1",
    tex: "\\begin{question}x\\end{question}",
    type: "single_choice",
    subject: "数学",
    confidence: 0.9,
    source_type: "ocr",
    source_ref: "a.pdf",
    note: null,
    lint: [],
    dup_hint: null,
    answer_verification: { status: "verified", reason: "" },
    flags: [],
    created_at: "2026-01-01T00:00:00Z",
    status: "pending",
    ...over,
  };
}

function item(c: Partial<Candidate> | null, over: Partial<InboxItem> = {}): InboxItem {
  const cand = c === null ? null : candidate(c);
  return {
    id: cand ? `pending:${cand.item_id}` : "ocr-page:job:3",
    origin: cand ? "pending" : "ocr_page",
    status: cand ? (cand.source_type === "ocr" ? "needs_review" : "ready_to_import") : "failed",
    candidate: cand,
    question_id: null,
    job_id: cand ? null : "job",
    page_index: cand ? null : 3,
    error: cand ? null : { code: "E-CMD-OCR-TIMEOUT", message: "超时", retryable: true, attempts: 2 },
    created_at: cand?.created_at ?? "2026-01-01T00:00:00Z",
    updated_at: cand?.created_at ?? "2026-01-01T00:00:00Z",
    ...over,
  };
}

describe("confidence levels", () => {
  it.each([
    [Number.NaN, "invalid"],
    [-0.1, "invalid"],
    [1.2, "invalid"],
    [Infinity, "invalid"],
    ["0.9", "invalid"],
    [null, "invalid"],
    [1, "good"],
    [0.85, "good"],
    [0.849, "check"],
    [0.7, "check"],
    [0.69, "poor"],
    [0, "poor"],
  ])("%s is %s", (c, level) => {
    expect(confidenceLevel(c)).toBe(level);
  });
});

describe("source types", () => {
  it.each([
    ["text-direct", "文本", "text", true, "none"],
    ["text-ai", "文本(AI)", "text", false, "text"],
    ["ocr", "OCR", "ocr", false, "image"],
    ["ocr-dedup-hit", "OCR(去重命中)", "ocr", true, "image"],
    ["word", "Word", "word", false, "text"],
    ["word-ai", "Word(AI)", "word", false, "text"],
    ["excel", "Excel", "excel", true, "none"],
    ["web", "网页", "web", false, "text"],
    ["web-ai", "网页(AI)", "web", false, "text"],
  ])("%s: %s, bucket %s, deterministic %s, left pane %s", (type, label, bucket, deterministic, leftPane) => {
    expect(sourceInfo(item({ source_type: type }))).toEqual({ label, bucket, deterministic, leftPane });
  });

  it("counts a failed OCR page without candidate as ocr, and knows no inherited names", () => {
    expect(sourceBucket(item(null))).toBe("ocr");
    expect(sourceInfo(item({ source_type: "toString" }))).toBeUndefined();
    expect(sourceInfo(item({ source_type: "pdf-magic" }))).toBeUndefined();
  });
});

describe("raw candidates", () => {
  it.each([
    [{ confidence: 0, type: null, note: "整篇原文，待整理" }, true],
    [{ confidence: 0, type: "", note: "整篇原文" }, true],
    [{ confidence: 0, type: null, note: null }, false],
    [{ confidence: 0, type: null, note: "  " }, false],
    [{ confidence: 0, type: "single_choice", note: "x" }, false],
    [{ confidence: 0.1, type: null, note: "x" }, false],
  ])("%o → %s", (c, raw) => {
    expect(isRawCandidate(item(c as Partial<Candidate>))).toBe(raw);
  });
  it("a failed page is not a raw candidate", () => expect(isRawCandidate(item(null))).toBe(false));
});

describe("OCR batch eligibility, in its order of checks", () => {
  const lintError = { rule: "missing-answer", severity: "error", line: 3, message: "缺少答案" };
  const lintWarn = { rule: "long-line", severity: "warning", line: 1, message: "行太长" };
  const flag = { code: "STEM_INCOMPLETE", reason: "题干不完整", severity: "warn" };
  const mismatch = { expected_count: 5, actual_count: 4, start_line: 1, end_line: 9 };
  const dup = { qid: "q-7", similarity: 0.93 };
  const R = "import:ocrBatchConfirm.reason.";

  it.each<[string, Partial<Candidate>, string | null, string | null, Record<string, unknown>]>([
    ["eligible at 0.7", { confidence: 0.7 }, null, null, {}],
    ["eligible at 1", { confidence: 1, lint: [lintWarn] }, null, null, {}],
    ["not OCR (text)", { source_type: "text-direct" }, "source", R + "notOcr", {}],
    ["not OCR (dedup hit)", { source_type: "ocr-dedup-hit" }, "source", R + "notOcr", {}],
    ["NaN confidence", { confidence: Number.NaN }, "confidence", R + "invalidConfidence", {}],
    ["confidence above 1", { confidence: 1.2 }, "confidence", R + "invalidConfidence", {}],
    ["0.69", { confidence: 0.69 }, "confidence", R + "lowConfidence", { confidence: "69%" }],
    // A low confidence is reported before the lint error that comes after it.
    ["0.69 with lint error", { confidence: 0.69, lint: [lintError] }, "confidence", R + "lowConfidence", { confidence: "69%" }],
    ["lint error", { lint: [lintWarn, lintError], flags: [flag] }, "lint", R + "ruleWithMessage", { rule: "missing-answer", message: "缺少答案" }],
    ["answer mismatch", { answer_verification: { status: "mismatch", reason: "x" }, flags: [flag] }, "answerVerification", R + "reviewRequired", {}],
    ["answer skipped", { answer_verification: { status: "skipped", reason: "" } }, "answerVerification", R + "reviewRequired", {}],
    ["no verification", { answer_verification: null }, "answerVerification", R + "reviewRequired", {}],
    ["semantic flag", { flags: [flag], dup_hint: dup }, "semanticFlags", R + "reviewRequired", {}],
    ["duplicate hint", { dup_hint: dup, count_mismatch_warning: mismatch }, "dupHint", R + "reviewRequired", {}],
    ["count mismatch", { count_mismatch_warning: mismatch }, "countMismatch", R + "reviewRequired", {}],
  ])("%s", (_name, over, check, key, params) => {
    const r = ocrBatchEligibility(item(over));
    if (check === null) {
      expect(r).toEqual({ eligible: true });
      return;
    }
    expect(r.eligible).toBe(false);
    if (r.eligible) return;
    expect(r.check).toBe(check);
    expect(r.reason.key).toBe(key);
    expect(r.reason.params).toEqual(params);
  });

  it("names what needs review for each of the review checks", () => {
    const details = [
      ocrBatchEligibility(item({ answer_verification: { status: "mismatch", reason: "" } })),
      ocrBatchEligibility(item({ flags: [flag] })),
      ocrBatchEligibility(item({ dup_hint: dup })),
      ocrBatchEligibility(item({ count_mismatch_warning: mismatch })),
    ].map((r) => (r.eligible ? null : r.detail));
    expect(details).toEqual([
      { key: "import:inbox.answerVerificationWarning", params: { status: "mismatch" } },
      { key: "import:inbox.semanticFlagWarning", params: { flags: "STEM_INCOMPLETE" }, flags: [flag] },
      { key: "import:inbox.similarToExisting", params: { qid: "q-7", percent: 93 } },
      { key: "import:inbox.countMismatchWarning", params: { expected: 5, actual: 4 } },
    ]);
  });

  it("takes staged OCR candidates only into the OCR box", () => {
    const rows = ocrBatchRows([
      item({ item_id: "a" }),
      item({ item_id: "b", source_type: "excel" }),
      item({ item_id: "c" }, { id: "library:q1", origin: "library" }),
      item(null),
    ]);
    expect(rows.map((r) => r.candidate!.item_id)).toEqual(["a"]);
  });
});

describe("batch confirmation pre-selection", () => {
  it("takes staged deterministic candidates and pre-selects all but lint errors", () => {
    const items = [
      item({ item_id: "t1", source_type: "text-direct" }),
      item({ item_id: "t2", source_type: "text-direct", lint: [{ rule: "r", severity: "error", line: 1, message: "m" }] }),
      // Pasted text has no id until its approval gives it one.
      item({ item_id: "t3", source_type: "text-direct", lint: [{ rule: "V-REQ", severity: "error", line: 0, message: "缺少必填字段：`id`" }] }),
      item({ item_id: "t4", source_type: "text-direct", lint: [{ rule: "V-REQ", severity: "error", line: 0, message: "缺少必填字段：`type`" }] }),
      item({ item_id: "x1", source_type: "excel", lint: [{ rule: "r", severity: "warning", line: 1, message: "m" }] }),
      item({ item_id: "d1", source_type: "ocr-dedup-hit" }),
      item({ item_id: "ai", source_type: "text-ai" }),
      item({ item_id: "o1", source_type: "ocr" }),
      item({ item_id: "f1", source_type: "excel" }, { status: "failed" }),
      item({ item_id: "f2", source_type: "excel", error: { code: "E", message: "m", retryable: true, attempts: 1 } }),
      item({ item_id: "l1", source_type: "text-direct" }, { id: "library:q", origin: "library" }),
      item(null),
    ];
    const { rows, selected } = batchPreselect(items);
    expect(rows.map((r) => r.candidate!.item_id)).toEqual(["t1", "t2", "t3", "t4", "x1", "d1"]);
    expect(selected).toEqual(["t1", "t3", "x1", "d1"]);
  });

  it.each([
    ["E-CMD-IMPORT-LINT: id `q1` 已存在于题库，可选择重新分配（reassign_id）后再入库", true],
    ["E-CMD-IMPORT-LINT: 缺少答案", false],
  ])("offers a new id for %s: %s", (message, offered) => expect(offersReassign(message)).toBe(offered));
});

describe("the review issues list", () => {
  it("orders by severity, then by kind", () => {
    const it1 = item(
      {
        confidence: 0.5,
        note: "整篇原文",
        dup_hint: { qid: "q9", similarity: 0.91 },
        flags: [{ code: "TYPE_UNCERTAIN", reason: "r", severity: "info" }],
        answer_verification: { status: "skipped", reason: "无答案" },
        count_mismatch_warning: { expected_count: 3, actual_count: 2, start_line: 1, end_line: 4 },
        lint: [{ rule: "r", severity: "warning", line: 2, message: "m" }],
        error: { code: "E-CMD-OCR-BATCH", message: "批量入库失败", retryable: true, attempts: 0 },
      },
      { status: "failed" },
    );
    expect(reviewIssues(it1).map((i) => `${i.severity}:${i.kind}`)).toEqual([
      "error:item-error",
      "warning:lint",
      "warning:count-mismatch",
      "warning:confidence-poor",
      "warning:dup-hint",
      "info:answer-verification",
      "info:semantic-flags",
      "info:note",
    ]);
  });

  it("makes lint blocking when any finding is an error, and puts it before a row error only by kind", () => {
    const issues = reviewIssues(
      item({
        confidence: Number.NaN,
        lint: [
          { rule: "a", severity: "warning", line: 1, message: "w" },
          { rule: "b", severity: "error", line: 2, message: "e" },
        ],
        answer_verification: { status: "mismatch", reason: "答案不同" },
        flags: [{ code: "STEM_INCOMPLETE", reason: "r", severity: "warn" }],
      }),
    );
    expect(issues.map((i) => `${i.severity}:${i.kind}`)).toEqual([
      "error:lint",
      "warning:confidence-invalid",
      "warning:answer-verification",
      "warning:semantic-flags",
    ]);
    expect(issues[0].blocking).toBe(true);
    expect(issues[0].message).toEqual({ key: "import:inbox.issueLintSummary", params: { errors: 1, warnings: 1, infos: 0 } });
    expect(issues.filter((i) => i.blocking)).toHaveLength(1);
  });

  // A staged text's missing id is given by the approval: an information, counted apart and not
  // coloured as an error; the check's line takes the colour of its worst finding.
  it.each([
    [[["V-REQ", "error", "缺少必填字段：`id`"]], "pending", { errors: 0, warnings: 0, infos: 1 }, "info", false],
    [[["V-REQ", "error", "缺少必填字段：`id`"]], "library", { errors: 1, warnings: 0, infos: 0 }, "error", true],
    [[["V-REQ", "error", "缺少必填字段：`id`"], ["V-MATH", "warning", "m"]], "pending", { errors: 0, warnings: 1, infos: 1 }, "warning", false],
    [[["V-ASSET-ORPHAN", "info", "o"], ["V-STRUCT", "error", "s"]], "pending", { errors: 1, warnings: 0, infos: 1 }, "error", true],
  ])("counts %j of a %s item apart", (findings, origin, params, severity, blocking) => {
    const lint = findings.map(([rule, sev, message], i) => ({ rule, severity: sev, line: i + 1, message }));
    const issues = reviewIssues(item({ confidence: 0.95, lint }, { origin }));
    expect(issues[0].message).toEqual({ key: "import:inbox.issueLintSummary", params });
    expect(issues[0].severity).toBe(severity);
    expect(issues[0].blocking).toBe(blocking);
  });

  it("has nothing to say of a clean candidate with a check-level confidence", () => {
    expect(reviewIssues(item({ confidence: 0.75 }))).toEqual([]);
  });

  it("renders answer statuses and flag codes through the catalogue", () => {
    const t = vi.fn((key: string, params?: Record<string, unknown>) => `${key}${params ? JSON.stringify(params) : ""}`);
    const known = (k: string) => !k.endsWith(".NEW_CODE");
    expect(renderTextRef(t, { key: "import:inbox.answerVerificationWarning", params: { status: "mismatch" } }, known)).toBe(
      'import:inbox.answerVerificationWarning{"status":"import:inbox.answerVerificationStatus.mismatch"}',
    );
    expect(renderTextRef(t, { key: "import:inbox.semanticFlagWarning", params: { flags: "STEM_INCOMPLETE, NEW_CODE" } }, known)).toBe(
      'import:inbox.semanticFlagWarning{"flags":"import:inbox.confidenceHighlightFlagCode.STEM_INCOMPLETE、NEW_CODE"}',
    );
    // A code the catalogue does not know is named by the back end's reason, else by itself.
    const flags = [
      { code: "STEM_INCOMPLETE", reason: "r", severity: "warn" },
      { code: "NEW_CODE", reason: "未配置 embedding_model", severity: "info" },
      { code: "NEW_CODE", reason: " ", severity: "info" },
    ];
    expect(renderTextRef(t, { key: "import:inbox.semanticFlagWarning", params: { flags: "x" }, flags }, known)).toBe(
      'import:inbox.semanticFlagWarning{"flags":"import:inbox.confidenceHighlightFlagCode.STEM_INCOMPLETE、未配置 embedding_model、NEW_CODE"}',
    );
  });
});

describe("the similarity check's flags as the reader sees them", () => {
  it("names them in the catalogue's words, without the check's working notes", async () => {
    const i18n = await createCatalogue("zh-CN");
    const t = (key: string, params?: Record<string, unknown>) => String(i18n.t(key, params ?? {}));
    const flags = [
      { code: "SEMANTIC_DEDUP_UNAVAILABLE", reason: "未配置 embedding_model，未执行 embedding 语义查重", severity: "info" },
      { code: "SEMANTIC_DUPLICATE", reason: "与题库题目 q-1 的 embedding 语义相似度为 0.962，请人工确认", severity: "warn" },
    ];
    const shown = renderTextRef(t, { key: "import:inbox.semanticFlagWarning", params: {}, flags }, (k) => hasText(i18n, k));
    expect(shown).toContain("未做相似题检查，请自行核对是否重复");
    expect(shown).toContain("与题库中已有的题目相似，请核对是否重复");
    expect(shown).not.toMatch(/embedding|SEMANTIC/);
  });
});

describe("filters, sort and failure groups", () => {
  const rows = [
    item({ item_id: "old-high", confidence: 0.95, source_type: "excel", created_at: "2026-01-01T00:00:00Z" }),
    item({ item_id: "new-low", confidence: 0.3, source_type: "text-ai", created_at: "2026-01-03T00:00:00Z" }),
    item({ item_id: "mid-nan", confidence: Number.NaN, created_at: "2026-01-02T00:00:00Z" }),
    item(null, { created_at: "2026-01-04T00:00:00Z" }),
    item(null, { id: "ocr-page:job:4", page_index: 4, created_at: "2026-01-00" }),
  ];
  const ids = (xs: InboxItem[]) => xs.map((x) => x.candidate?.item_id ?? x.id);

  it("sorts by confidence descending (invalid last) or newest first", () => {
    expect(ids(sortItems(rows, "confidence"))).toEqual(["old-high", "new-low", "ocr-page:job:3", "mid-nan", "ocr-page:job:4"]);
    expect(ids(sortItems(rows, "time"))).toEqual(["ocr-page:job:3", "new-low", "mid-nan", "old-high", "ocr-page:job:4"]);
  });

  it.each([
    ["all", "all", 5],
    ["failed", "all", 2],
    ["needs_review", "all", 1],
    ["ready_to_import", "all", 2],
    ["all", "ocr", 3],
    ["all", "excel", 1],
    ["ready_to_import", "text", 1],
    ["failed", "web", 0],
  ] as const)("status %s, bucket %s: %i rows", (status, bucket, n) => {
    expect(filterItems(rows, status, bucket)).toHaveLength(n);
  });

  it("groups failed pages by code and message", () => {
    const groups = failedPageGroups([
      ...rows,
      item(null, { id: "ocr-page:job:9", error: { code: "E-CMD-OCR-PROVIDER", message: "401", retryable: true, attempts: 0 } }),
    ]);
    expect(groups.map((g) => [g.code, g.items.map((i) => i.id)])).toEqual([
      ["E-CMD-OCR-TIMEOUT", ["ocr-page:job:3", "ocr-page:job:4"]],
      ["E-CMD-OCR-PROVIDER", ["ocr-page:job:9"]],
    ]);
  });
});

describe("the inbox change signal", () => {
  it("tells every listener the library, survives a faulty one, and stops after unsubscribe", () => {
    const heard: string[] = [];
    const bad = subscribeInbox(() => {
      throw new Error("boom");
    });
    const off = subscribeInbox((lib) => heard.push(lib));
    notifyInboxChanged("/lib/a");
    off();
    notifyInboxChanged("/lib/b");
    bad();
    expect(heard).toEqual(["/lib/a"]);
  });
});
