// @vitest-environment happy-dom
// The inbox screen over a scripted back end: loading and late replies, filters, the batch
// confirmation with its id reassignment, the OCR batch, failed pages with retry, the batch
// restructure and the slow-write notice.
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Invoke } from "../../ipc/commands";
import { FakeBackend, type CommandHandlers } from "../../ipc/testing/fakeInvoke";
import * as backend from "../../shared/backend";
import { mount, textOutsideFormulas } from "../../shared/testing";
import { ToastProvider, ToastStore } from "../../shared/toasts";
import type { AiChoice } from "../../ai/modelChoice";
import { createCatalogue } from "../../i18n/catalogue";
import { InboxScreen, SLOW_WRITE_MS } from "./InboxScreen";
import type { Candidate, InboxItem } from "./inboxModel";
import { notifyInboxChanged } from "./inboxEvents";

vi.hoisted(() => Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true }));

vi.mock("../../shared/backend", () => ({
  invokeCommand: vi.fn(() => Promise.reject("Command not found")),
  captureTelemetry: vi.fn(),
}));

function cand(id: string, over: Partial<Candidate> = {}): Candidate {
  return {
    item_id: id,
    tex: `%%KOVRIN-META v=0.1\n%% type: 单选题\n%%END-META\n\\begin{question}\n题干${id}\n\\end{question}\n`,
    type: "单选题",
    subject: "数学",
    confidence: 0.9,
    source_type: "text-direct",
    source_ref: "a.txt",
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

function row(c: Candidate, over: Partial<InboxItem> = {}): InboxItem {
  return {
    id: `pending:${c.item_id}`,
    origin: "pending",
    status: c.source_type === "ocr" ? "needs_review" : "ready_to_import",
    candidate: c,
    question_id: null,
    job_id: null,
    page_index: null,
    error: null,
    created_at: c.created_at,
    updated_at: c.created_at,
    ...over,
  };
}

function failedPage(page: number, attempts: number): InboxItem {
  return {
    id: `ocr-page:job1:${page}`,
    origin: "ocr_page",
    status: "failed",
    candidate: null,
    question_id: null,
    job_id: "job1",
    page_index: page,
    error: { code: "E-CMD-OCR-TIMEOUT", message: "识别超时", retryable: true, attempts },
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
  };
}

let handlers: CommandHandlers;
let calls: { name: string; args: Record<string, unknown> }[];
let back: FakeBackend;
const invoke: Invoke = (name, ...args) => back.invoke(name, ...args);
const callsOf = (name: string) => calls.filter((c) => c.name === name).map((c) => c.args);

let toasts: ToastStore;
let view: Awaited<ReturnType<typeof mount>> | null = null;
const texts = () => toasts.list().map((t) => t.text);

async function render(props: Partial<Parameters<typeof InboxScreen>[0]> = {}) {
  const i18n = await createCatalogue("zh-CN", true);
  const selected: (InboxItem | null)[] = [];
  const reviews: InboxItem[][] = [];
  const node = (p: Partial<Parameters<typeof InboxScreen>[0]>) => (
    <I18nextProvider i18n={i18n}>
      <ToastProvider store={toasts}>
        <InboxScreen
          libPath="/lib"
          selectedId={null}
          onSelect={(i) => selected.push(i)}
          onStartReview={(items) => reviews.push(items)}
          invoke={invoke}
          {...props}
          {...p}
        />
      </ToastProvider>
    </I18nextProvider>
  );
  view = await mount(node({}));
  await flush();
  return { selected, reviews, rerender: async (p: Partial<Parameters<typeof InboxScreen>[0]>) => act(async () => view!.root.render(node(p))) };
}

async function flush() {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
}

const $ = (sel: string) => view!.container.querySelector<HTMLElement>(sel);
const $$ = (sel: string) => [...view!.container.querySelectorAll<HTMLElement>(sel)];

async function click(el: HTMLElement | null) {
  expect(el).not.toBeNull();
  await act(async () => el!.click());
  await flush();
}

async function choose(sel: string, value: string) {
  const el = $(sel) as HTMLSelectElement;
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

beforeEach(() => {
  calls = [];
  handlers = {};
  back = new FakeBackend(handlers, { before: (name, args) => void calls.push({ name, args }) });
  toasts = new ToastStore();
  vi.mocked(backend.captureTelemetry).mockClear();
});

afterEach(async () => {
  await view?.unmount();
  view = null;
  vi.useRealTimers();
});

describe("loading", () => {
  it("counts the questions, not the failed pages, shows shown/total while filtered, and offers clearing a filter that hides all", async () => {
    const rows = [row(cand("a")), row(cand("b", { source_type: "excel" })), row(cand("o", { source_type: "ocr" })), failedPage(2, 1), failedPage(4, 0)];
    handlers.inbox_list = () => rows;
    const counts: number[] = [];
    await render({ onCount: (n) => counts.push(n) });
    expect(callsOf("inbox_list")).toEqual([{ libPath: "/lib" }]);
    expect($(".kv-inbox-count")!.textContent).toBe("3");
    expect(counts).toEqual([3]);
    // The pages are counted where they are listed.
    expect($(".kv-inbox-failed-title")!.textContent).toBe("2 页识别失败");
    await choose(".kv-inbox-source-filter", "ocr");
    expect($(".kv-inbox-count")!.textContent).toBe("1/3");
    expect($$(".kv-inbox-card").map((c) => c.dataset.item)).toEqual(["pending:o"]);
    await choose(".kv-inbox-status-filter", "ready_to_import");
    expect($(".kv-inbox-count")!.textContent).toBe("0/3");
    expect($(".kv-inbox-nomatch")!.textContent).toContain("没有符合条件的项");
    await click($(".kv-inbox-clear-filters"));
    expect($(".kv-inbox-count")!.textContent).toBe("3");
    expect($$(".kv-inbox-card")).toHaveLength(3);
  });

  it("shows the empty inbox, and reloads on a change of its library only", async () => {
    let rows: InboxItem[] = [];
    handlers.inbox_list = () => rows;
    const counts: number[] = [];
    await render({ onCount: (n) => counts.push(n) });
    expect($(".kv-inbox-empty")!.textContent).toContain("收件箱是空的");
    rows = [row(cand("a"))];
    await act(async () => notifyInboxChanged("/other"));
    await flush();
    expect(callsOf("inbox_list")).toHaveLength(1);
    await act(async () => notifyInboxChanged("/lib"));
    await flush();
    expect(callsOf("inbox_list")).toHaveLength(2);
    expect($$(".kv-inbox-card")).toHaveLength(1);
    expect(counts).toEqual([0, 1]);
  });

  it("drops the reply for a library that is no longer open", async () => {
    let release!: (v: InboxItem[]) => void;
    handlers.inbox_list = (a) => (a.libPath === "/lib" ? new Promise<InboxItem[]>((r) => (release = r)) : [row(cand("new"))]);
    const { rerender } = await render();
    await rerender({ libPath: "/lib2" });
    await flush();
    release([row(cand("old1")), row(cand("old2"))]);
    await flush();
    expect($$(".kv-inbox-card").map((c) => c.dataset.item)).toEqual(["pending:new"]);
  });

  it("tells the side pane of its item's changed row or its removal, not of an unchanged one", async () => {
    let rows = [row(cand("a")), row(cand("b"))];
    handlers.inbox_list = () => rows;
    const { selected } = await render({ selectedId: "pending:a" });
    // The first load gives the item as listed.
    expect(selected.map((s) => s?.id)).toEqual(["pending:a"]);
    await act(async () => notifyInboxChanged("/lib"));
    await flush();
    expect(selected).toHaveLength(1);
    rows = [row(cand("a", { tex: "改过的题" })), row(cand("b"))];
    await act(async () => notifyInboxChanged("/lib"));
    await flush();
    expect(selected.at(-1)?.candidate?.tex).toBe("改过的题");
    rows = [row(cand("b"))];
    await act(async () => notifyInboxChanged("/lib"));
    await flush();
    expect(selected.at(-1)).toBeNull();
    expect(selected).toHaveLength(3);
  });

  it("reports a loading failure once per library and message", async () => {
    handlers.inbox_list = () => Promise.reject({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "题库尚未加载", context: null });
    await render();
    await act(async () => notifyInboxChanged("/lib"));
    await flush();
    expect(callsOf("inbox_list")).toHaveLength(2);
    expect(texts()).toEqual(["加载收件箱失败：题库尚未加载"]);
  });
});

describe("batch confirmation", () => {
  const lintError = [{ rule: "V-ANS", severity: "error", line: 3, message: "答案不符" }];

  it("pre-selects all but lint errors, approves one after another without reassignment, and retries a clash with a new id", async () => {
    let rows = [row(cand("t1")), row(cand("t2", { lint: lintError })), row(cand("x1", { source_type: "excel" })), row(cand("ai", { source_type: "text-ai" }))];
    handlers.inbox_list = () => rows;
    handlers.import_approve = (a) => {
      if (a.itemId === "x1" && !a.reassignId) throw { kind: "command", code: "E-CMD-IMPORT-LINT", messageKey: "errors.import.lint", detail: "id `q-1` 已存在于题库，可选择重新分配（reassign_id）后再入库", context: null };
      rows = rows.filter((r) => r.candidate!.item_id !== a.itemId);
      return { qid: "q", file: "items/q.q/source.kvq", dup_confirmed: false, source_type: "text-direct" };
    };
    await render();
    expect($$(".kv-batch-row").map((r) => r.dataset.item)).toEqual(["t1", "t2", "x1"]);
    expect($$(".kv-batch-row input").map((i) => (i as HTMLInputElement).checked)).toEqual([true, false, true]);
    expect($$(".kv-batch-lint").map((e) => [e.closest("li")!.dataset.item, e.textContent])).toEqual([["t2", "检查发现 1 个错误、0 个警告、0 个提示"]]);
    await click($(".kv-batch-import"));
    expect(callsOf("import_approve")).toEqual([
      { libPath: "/lib", itemId: "t1", reassignId: false, markReview: false },
      { libPath: "/lib", itemId: "x1", reassignId: false, markReview: false },
    ]);
    expect(texts()).toContain("已导入 1 道题目");
    // The inbox reloaded: t1 is gone, x1 stays with its error and the reassignment offer.
    expect($$(".kv-batch-row").map((r) => r.dataset.item)).toEqual(["t2", "x1"]);
    expect($(".kv-batch-row[data-item=x1] .kv-batch-error")!.textContent).toContain("已存在于题库");
    expect($(".kv-batch-row[data-item=t2] .kv-batch-reassign")).toBeNull();
    await click($(".kv-batch-row[data-item=x1] .kv-batch-reassign"));
    expect(callsOf("import_approve").at(-1)).toEqual({ libPath: "/lib", itemId: "x1", reassignId: true, markReview: false });
    expect($$(".kv-batch-row").map((r) => r.dataset.item)).toEqual(["t2"]);
  });

  it("offers no new id for a failure that does not mention one", async () => {
    handlers.inbox_list = () => [row(cand("t1"))];
    handlers.import_approve = () => Promise.reject({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "磁盘已满", context: null });
    await render();
    await click($(".kv-batch-import"));
    expect($(".kv-batch-error")!.textContent).toContain("磁盘已满");
    expect($(".kv-batch-reassign")).toBeNull();
    expect(texts()).toContain("已导入 0 道题目");
  });
});

describe("OCR batch", () => {
  it("shows each ineligible row's reason, selects only eligible rows and sends one call; failed ids keep their error", async () => {
    const rows = [
      row(cand("ok1", { source_type: "ocr", confidence: 0.7 })),
      row(cand("ok2", { source_type: "ocr", confidence: 0.95 })),
      row(cand("low", { source_type: "ocr", confidence: 0.69 })),
      row(cand("lint", { source_type: "ocr", lint: [{ rule: "V-ANS", severity: "error", line: 2, message: "答案不符" }] })),
      row(cand("unv", { source_type: "ocr", answer_verification: { status: "mismatch", reason: "" } })),
      row(cand("flag", { source_type: "ocr", flags: [{ code: "STEM_INCOMPLETE", reason: "r", severity: "warn" }] })),
      row(cand("dup", { source_type: "ocr", dup_hint: { qid: "q-9", similarity: 0.9 } })),
      row(cand("cnt", { source_type: "ocr", count_mismatch_warning: { expected_count: 3, actual_count: 2, start_line: 1, end_line: 5 } })),
    ];
    handlers.inbox_list = () => rows;
    handlers.inbox_batch_approve_for_review = () => ({ succeeded: [{ qid: "q1", file: "items/q1.q/source.kvq", dup_confirmed: false, source_type: "ocr" }], failed: [{ item_id: "ok2", error: "E-CMD-OCR-LINT: 写入失败" }] });
    await render();
    const reason = (id: string) => $(`.kv-ocr-row[data-item=${id}] .kv-ocr-reason`)?.textContent ?? null;
    expect(reason("ok1")).toBeNull();
    expect(reason("low")).toBe("置信度低（69%）");
    expect(reason("lint")).toBe("V-ANS：答案不符");
    expect(reason("unv")).toBe("需要人工审核：答案核验未通过：不一致");
    expect(reason("flag")).toBe("需要人工审核：AI 标记了可能的问题：题干不完整");
    expect(reason("dup")).toBe("需要人工审核：与题库中的题目相似");
    expect(reason("cnt")).toBe("需要人工审核：题目数量与原文不一致（预期 3，实际 2）");
    const box = (id: string) => $(`.kv-ocr-row[data-item=${id}] input`) as HTMLInputElement;
    expect(["low", "lint", "unv", "flag", "dup", "cnt"].map((id) => box(id).disabled)).toEqual([true, true, true, true, true, true]);
    expect((($(".kv-ocr-import") as HTMLButtonElement).disabled)).toBe(true);
    await click(box("ok1"));
    await click(box("ok2"));
    await click($(".kv-ocr-import"));
    // In the order the box lists them: confidence first.
    expect(callsOf("inbox_batch_approve_for_review")).toEqual([{ libPath: "/lib", itemIds: ["ok2", "ok1"] }]);
    // The row's failure in the catalogue's words; its code and the back end's text below.
    expect($(".kv-ocr-row[data-item=ok2] .kv-ocr-error")!.textContent).toBe("识别出的题目格式有误，请在收件箱中修改后入库");
    expect($(".kv-ocr-row[data-item=ok2] .kv-ocr-error-details")!.textContent).toBe("E-CMD-OCR-LINT: 写入失败");
    expect($(".kv-ocr-row[data-item=ok1] .kv-ocr-error")).toBeNull();
  });
});

describe("failed pages", () => {
  it("tell their error in the catalogue's words with the reason, its code and text folded away below", async () => {
    const page = (n: number, code: string, message: string): InboxItem => ({ ...failedPage(n, 0), error: { code, message, retryable: false, attempts: 0 } });
    handlers.inbox_list = () => [
      page(0, "E-CMD-OCR-PROVIDER", "E-CMD-OCR-PROVIDER: OCR provider 错误：MinerU 需要 API key（Token），请在设置中配置"),
      page(1, "E-CMD-OCR-AI_SPLIT", "AI 拆区块失败：模型没有回答"),
      page(2, "E-CMD-OCR-NEW", "E-CMD-OCR-NEW: OCR 识别失败：新的原因"),
      page(3, "E-CMD-OCR-COVERAGE", "E-CMD-OCR-COVERAGE: OCR 返回 1 页，与源文件 2 页不一致"),
      // A reason that is itself a code stays in the details.
      page(4, "E-CMD-OCR-PROVIDER", "E-CMD-OCR-PROVIDER: OCR provider 错误：上游 E-EXT-AI-429"),
      // A page of a document whose whole recognition failed: the cause's own code is told.
      page(5, "E-CMD-OCR-COVERAGE", "整文档 OCR 失败：E-CMD-OCR-PROVIDER: OCR provider 错误：令牌已过期"),
      page(6, "E-CMD-OCR-COVERAGE", "整文档 OCR 失败：E-CMD-OCR-FAILED: OCR 识别失败：E-CMD-OCR-COVERAGE: 页面覆盖不完整"),
    ];
    await render();
    const groups = $$(".kv-inbox-failed-group").map((g) => [
      g.querySelector(".kv-inbox-failed-error")!.textContent,
      g.querySelector(".kv-inbox-failed-error-details")?.textContent,
      g.querySelector<HTMLDetailsElement>("details.kv-error-details")?.open,
    ]);
    expect(groups).toEqual([
      ["识别服务出错，请在设置的 OCR 页检查服务与密钥后重试（原因：MinerU 需要 API key（Token），请在设置中配置）", "E-CMD-OCR-PROVIDER: OCR provider 错误：MinerU 需要 API key（Token），请在设置中配置", false],
      ["AI 拆分题目失败，请检查 AI 设置后重试（原因：模型没有回答）", "E-CMD-OCR-AI_SPLIT: AI 拆区块失败：模型没有回答", false],
      // A code the catalogue does not know is told by the reason inside its text.
      ["新的原因", "E-CMD-OCR-NEW: OCR 识别失败：新的原因", false],
      ["识别结果与原文件对不上，请重试或换一个识别服务（原因：OCR 返回 1 页，与源文件 2 页不一致）", "E-CMD-OCR-COVERAGE: OCR 返回 1 页，与源文件 2 页不一致", false],
      ["识别服务出错，请在设置的 OCR 页检查服务与密钥后重试", "E-CMD-OCR-PROVIDER: OCR provider 错误：上游 E-EXT-AI-429", false],
      ["识别服务出错，请在设置的 OCR 页检查服务与密钥后重试（原因：令牌已过期）", "E-CMD-OCR-COVERAGE: 整文档 OCR 失败：E-CMD-OCR-PROVIDER: OCR provider 错误：令牌已过期", false],
      ["识别结果与原文件对不上，请重试或换一个识别服务（原因：页面覆盖不完整）", "E-CMD-OCR-COVERAGE: 整文档 OCR 失败：E-CMD-OCR-FAILED: OCR 识别失败：E-CMD-OCR-COVERAGE: 页面覆盖不完整", false],
    ]);
    for (const [sentence] of groups) expect(sentence).not.toMatch(/E[-_][A-Z]/);
  });


  it("groups failed pages, retries one and reports the recovery only after success", async () => {
    handlers.inbox_list = () => [failedPage(0, 2), failedPage(4, 1)];
    let fail = true;
    handlers.inbox_retry = () => (fail ? Promise.reject({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "页已在处理", context: null }) : null);
    await render();
    expect($$(".kv-inbox-failed-group")).toHaveLength(1);
    expect($$(".kv-inbox-failed-row").map((r) => r.textContent)).toEqual(["第 1 页识别失败（已重试 2 次）重试", "第 5 页识别失败（已重试 1 次）重试"]);
    await click($(".kv-inbox-failed-row .kv-inbox-retry"));
    expect(texts()).toEqual(["重试失败：页已在处理"]);
    expect(backend.captureTelemetry).not.toHaveBeenCalled();
    fail = false;
    await click($(".kv-inbox-failed-row .kv-inbox-retry"));
    expect(callsOf("inbox_retry").at(-1)).toEqual({ libPath: "/lib", itemId: "ocr-page:job1:0" });
    expect(backend.captureTelemetry).toHaveBeenCalledWith("error.recovered", { code: "inbox.retry" });
    expect(callsOf("inbox_list")).toHaveLength(2);
  });
});

describe("cards", () => {
  it("shows type or 未标注题型 and the confidence badge, opens, discards and starts a review of all candidates", async () => {
    let rows = [row(cand("a", { confidence: 0.5 })), row(cand("b", { type: null, confidence: Number.NaN })), failedPage(1, 1)];
    handlers.inbox_list = () => rows;
    handlers.import_discard = (a) => {
      rows = rows.filter((r) => r.candidate?.item_id !== a.itemId);
      return null;
    };
    const { selected, reviews } = await render();
    const card = (id: string) => $(`.kv-inbox-card[data-item="pending:${id}"]`)!;
    expect(card("a").querySelector(".kv-inbox-card-type")!.textContent).toBe("单选题");
    expect(card("b").querySelector(".kv-inbox-card-type")!.textContent).toBe("未标注题型");
    expect(card("a").querySelector(".kv-confidence")!.getAttribute("data-level")).toBe("poor");
    expect(card("b").querySelector(".kv-confidence")!.textContent).toBe("置信度无效");
    expect(card("a").querySelector(".kv-inbox-card-stem")!.textContent).toContain("题干a");
    await click(card("a"));
    expect(selected.at(-1)?.id).toBe("pending:a");
    await click($(".kv-inbox-start-review"));
    expect(reviews.at(-1)!.map((r) => r.id)).toEqual(["pending:a", "pending:b"]);
    await click(card("b").querySelector(".kv-inbox-discard") as HTMLElement);
    expect(callsOf("import_discard")).toEqual([{ libPath: "/lib", itemId: "b" }]);
    expect($$(".kv-inbox-card").map((c) => c.dataset.item)).toEqual(["pending:a"]);
  });
});

describe("the pending list typesets question text", () => {
  const formulas = (body: string) => `%%KOVRIN-META v=0.1\n%% type: 单选题\n%% answer: B\n%%END-META\n${body}`;
  it.each<[string, string, string]>([
    ["a choice question's stem", "\\begin{question}\n集合 $A=\\{1,2\\}$ 的子集\n\\begin{choices}\n\\item $\\{1\\}$\n\\item* $\\{1,2\\}$\n\\end{choices}\n\\end{question}\n", "集合 "],
    ["a long stem cut before a formula, never inside it", `\\begin{question}\n${"长".repeat(150)} $\\dfrac{2x+1}{x-1}$ 的值\n\\end{question}\n`, "长长长"],
    ["a raw text without a question, its META lines left out", "已知 $x^2=4$，求 $x$。", "已知 "],
  ])("%s on its card and in the batch confirmation", async (_name, body, start) => {
    handlers.inbox_list = () => [row(cand("t1", { tex: formulas(body) }))];
    await render();
    for (const where of [".kv-inbox-card-stem", ".kv-batch-stem"]) {
      const el = $(`${where}`)!;
      const shown = textOutsideFormulas(el);
      for (const source of ["$", "\\{", "\\item", "\\begin", "%%", "KOVRIN"]) expect(shown, where).not.toContain(source);
      expect(shown.startsWith(start), `${where}: ${shown}`).toBe(true);
    }
  });
});

describe("a failed candidate", () => {
  it("shows its error on its card and is retried by its inbox id", async () => {
    let rows = [row(cand("f", { error: { code: "E-CMD-OCR-BATCH", message: "批量入库失败：写入冲突", retryable: true, attempts: 1 } }), { status: "failed" })];
    handlers.inbox_list = () => rows;
    handlers.inbox_retry = () => {
      rows = [row(cand("f"))];
      return null;
    };
    await render();
    expect($(".kv-inbox-card .kv-inbox-card-error")!.textContent).toBe("批量入库失败：写入冲突");
    expect($(".kv-inbox-card .kv-inbox-card-error-details")!.textContent).toBe("E-CMD-OCR-BATCH: 批量入库失败：写入冲突");
    // A candidate with an error is kept out of the batch box.
    expect($(".kv-batch-confirm")).toBeNull();
    await click($(".kv-inbox-card .kv-inbox-retry"));
    expect(callsOf("inbox_retry")).toEqual([{ libPath: "/lib", itemId: "pending:f" }]);
    expect($(".kv-inbox-card .kv-inbox-retry")).toBeNull();
    expect($$(".kv-batch-row").map((r) => r.dataset.item)).toEqual(["f"]);
  });
});

describe("sort and view", () => {
  it("sorts by confidence or newest first, and switches between grid and list", async () => {
    handlers.inbox_list = () => [
      row(cand("old-high", { confidence: 0.99, created_at: "2026-01-01T00:00:00Z" })),
      row(cand("new-low", { confidence: 0.2, created_at: "2026-03-01T00:00:00Z" })),
      row(cand("mid", { confidence: 0.8, created_at: "2026-02-01T00:00:00Z" })),
    ];
    await render();
    const order = () => $$(".kv-inbox-card").map((c) => c.dataset.item!.slice(8));
    expect(order()).toEqual(["old-high", "mid", "new-low"]);
    await click($(".kv-inbox-sort"));
    expect(order()).toEqual(["new-low", "mid", "old-high"]);
    expect($(".kv-inbox-cards")!.classList.contains("kv-inbox-grid")).toBe(true);
    await click($(".kv-inbox-view-list"));
    expect($(".kv-inbox-cards")!.classList.contains("kv-inbox-list")).toBe(true);
    expect($(".kv-inbox-view-list")!.getAttribute("aria-pressed")).toBe("true");
  });

  it("lists the import history, newest first as the back end gives it", async () => {
    handlers.inbox_list = () => [row(cand("a"))];
    handlers.import_history = () => [
      { count: 2, detail: "", event: "import.staged", source_type: "excel", ts: "2026-01-02T08:30:00" },
      { count: 0, detail: "读文件失败", event: "import.failed", source_type: "ocr", ts: "2026-01-01T23:05:09" },
    ];
    await render();
    await click($(".kv-inbox-history-toggle"));
    expect(callsOf("import_history")).toEqual([{ libPath: "/lib", limit: null }]);
    expect($$(".kv-inbox-history li").map((l) => l.textContent)).toEqual([
      // Times as a Chinese reader reads them (a time without a zone is local).
      "2026年1月2日 08:30:00 已暂存 Excel 2",
      "2026年1月1日 23:05:09 失败 OCR 0 读文件失败",
    ]);
  });
});

describe("batch restructure", () => {
  const raw = (id: string) => row(cand(id, { confidence: 0, type: null, note: "整篇原文，待整理", source_type: "text-ai" }));
  const choice: AiChoice = { provider: { kind: "open_ai" }, model: "gpt-x" };

  it("needs AI", async () => {
    handlers.inbox_list = () => [raw("r1")];
    await render({ aiChoice: async () => null });
    await click($(".kv-inbox-restructure"));
    expect(texts()).toEqual(["AI 功能未开启，部分操作不可用"]);
    expect(callsOf("import_resplit")).toEqual([]);
  });

  it("re-splits each raw candidate in turn and reports ok/failed with the first reason", async () => {
    handlers.inbox_list = () => [raw("r1"), raw("r2"), raw("r3"), row(cand("plain"))];
    handlers.import_resplit = (a) => {
      if (a.itemId !== "r1") throw { kind: "command", code: "E-CMD-IMPORT-AI_SPLIT", messageKey: "errors.import.aiSplit", detail: `拆分失败 ${a.itemId}`, context: null };
      return [];
    };
    await render({ aiChoice: async () => choice });
    await click($(".kv-inbox-restructure"));
    expect(callsOf("import_resplit").map((a) => [a.itemId, a.aiProvider, a.aiModel])).toEqual([
      ["r1", { kind: "open_ai" }, "gpt-x"],
      ["r2", { kind: "open_ai" }, "gpt-x"],
      ["r3", { kind: "open_ai" }, "gpt-x"],
    ]);
    expect(texts()).toEqual(["已重新整理 1 项，2 项失败：拆分失败 r2"]);
  });

  it("stops when the library changes", async () => {
    handlers.inbox_list = () => [raw("r1"), raw("r2")];
    let release!: () => void;
    handlers.import_resplit = () => new Promise<Candidate[]>((r) => (release = () => r([])));
    const { rerender } = await render({ aiChoice: async () => choice });
    await click($(".kv-inbox-restructure"));
    expect(callsOf("import_resplit")).toHaveLength(1);
    await rerender({ libPath: "/lib2" });
    await act(async () => release());
    await flush();
    expect(callsOf("import_resplit")).toHaveLength(1);
    expect(texts()).toEqual([]);
  });
});

describe("slow writes", () => {
  it("shows the notice once a write has waited more than 2 s, and hides it when done", async () => {
    handlers.inbox_list = () => [row(cand("a"))];
    let release!: () => void;
    handlers.import_discard = () => new Promise<null>((r) => (release = () => r(null)));
    await render();
    vi.useFakeTimers();
    await act(async () => ($(".kv-inbox-discard") as HTMLElement).click());
    await act(async () => void vi.advanceTimersByTime(SLOW_WRITE_MS - 100));
    expect($(".kv-inbox-slow")).toBeNull();
    await act(async () => void vi.advanceTimersByTime(200));
    expect($(".kv-inbox-slow")!.textContent).toBe("排队的任务较多，处理可能较慢");
    await act(async () => release());
    await flush();
    expect($(".kv-inbox-slow")).toBeNull();
  });
});
