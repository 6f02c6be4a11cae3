// The inbox controller over a fake invoke: the filtered count, replies for a library left
// behind or for an older load, the batch box's preselection across reloads, a batch that stops
// when the library changes, and the slow-write notice.
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { i18n as I18n } from "i18next";
import { createCatalogue } from "../../i18n/catalogue";
import type { Invoke } from "../../ipc/commands";
import { InboxController, SLOW_WRITE_MS, type InboxDeps } from "./inboxController";
import type { Candidate, InboxItem } from "./inboxModel";
import { rejectionLines } from "./ocrFailure";

let i18n: I18n;
beforeAll(async () => {
  i18n = await createCatalogue("zh-CN", true);
});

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

function row(c: Candidate): InboxItem {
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
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

type Handler = (args: Record<string, unknown>) => unknown;

function setup(handlers: Record<string, Handler>, over: Partial<InboxDeps> = {}) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const invoke: Invoke = async <T,>(name: string, args?: Record<string, unknown>) => {
    calls.push([name, args]);
    const h = handlers[name];
    if (!h) throw `Command ${name} not found`;
    return (await h(args ?? {})) as T;
  };
  const deps: InboxDeps = {
    libPath: "/lib",
    selectedId: null,
    onSelect: vi.fn(),
    onCount: vi.fn(),
    invoke,
    aiChoice: vi.fn(() => Promise.resolve({ provider: "deepseek", model: "deepseek-chat" } as never)),
    toast: vi.fn(),
    text: (key, params) => (params ? `${key} ${JSON.stringify(params)}` : key),
    capture: vi.fn(),
    changed: vi.fn(),
    failure: (e) => rejectionLines(i18n, e),
    ...over,
  };
  const inbox = new InboxController(deps);
  let notified = 0;
  inbox.subscribe(() => notified++);
  return { inbox, deps, calls, notified: () => notified };
}

afterEach(() => vi.useRealTimers());

describe("the inbox controller", () => {
  it("counts what the filters leave of the rows, and clearing them shows all again", async () => {
    const rows = [row(cand("a")), row(cand("b", { source_type: "excel" })), row(cand("o", { source_type: "ocr" }))];
    const { inbox, deps, calls } = setup({ inbox_list: () => rows });
    inbox.load();
    await flush();
    expect(calls).toEqual([["inbox_list", { libPath: "/lib" }]]);
    expect(deps.onCount).toHaveBeenCalledWith(3);
    expect(inbox.state()).toMatchObject({ filtered: false });
    expect(inbox.state().shown).toHaveLength(3);
    inbox.setBucket("ocr");
    expect(inbox.state().filtered).toBe(true);
    expect(inbox.state().shown.map((r) => r.id)).toEqual(["pending:o"]);
    expect(inbox.state().all).toHaveLength(3);
    inbox.setStatus("ready_to_import");
    expect(inbox.state().shown).toEqual([]);
    // The OCR row is filtered out, so it offers no batch approval either.
    expect(inbox.state().ocrRows).toEqual([]);
    inbox.clearFilters();
    expect(inbox.state().filtered).toBe(false);
    expect(inbox.state().shown).toHaveLength(3);
    expect(inbox.state().ocrRows.map((r) => r.id)).toEqual(["pending:o"]);
  });

  it("ignores a reply that arrives after the library changed, and an older load's reply", async () => {
    const pending: ReturnType<typeof deferred<InboxItem[]>>[] = [];
    const { inbox, deps } = setup({
      inbox_list: () => {
        const d = deferred<InboxItem[]>();
        pending.push(d);
        return d.promise;
      },
    });
    inbox.load();
    inbox.bind({ ...deps, libPath: "/lib2" });
    pending[0].resolve([row(cand("old"))]);
    await flush();
    expect(inbox.state().items).toBeNull();
    expect(deps.onCount).not.toHaveBeenCalled();

    inbox.load();
    inbox.load();
    pending[2].resolve([row(cand("newest"))]);
    await flush();
    pending[1].resolve([row(cand("older"))]);
    await flush();
    expect(inbox.state().items!.map((r) => r.id)).toEqual(["pending:newest"]);
    expect(deps.onCount).toHaveBeenCalledTimes(1);
  });

  it("reports a failed load once per library and message", async () => {
    const { inbox, deps } = setup({ inbox_list: () => Promise.reject("磁盘已满") });
    inbox.load();
    await flush();
    inbox.load();
    await flush();
    expect(deps.toast).toHaveBeenCalledTimes(1);
    expect(deps.toast).toHaveBeenCalledWith({ level: "error", text: 'import:inbox.loadFailed {"error":"磁盘已满"}' });
  });

  it("tells the side pane of its item's changed row or removal, not of an unchanged one", async () => {
    let rows = [row(cand("a")), row(cand("b"))];
    const { inbox, deps } = setup({ inbox_list: () => rows }, { selectedId: "pending:a" });
    inbox.load();
    await flush();
    expect(deps.onSelect).toHaveBeenCalledTimes(1);
    inbox.load();
    await flush();
    expect(deps.onSelect).toHaveBeenCalledTimes(1);
    rows = [row(cand("b"))];
    inbox.load();
    await flush();
    expect(deps.onSelect).toHaveBeenLastCalledWith(null);
  });

  it("preselects new batch rows but those with lint errors, and keeps the user's choice over a reload", async () => {
    const lintError = [{ rule: "V-ANS", severity: "error", line: 3, message: "答案不符" }];
    let rows = [row(cand("t1")), row(cand("t2", { lint: lintError }))];
    const { inbox } = setup({ inbox_list: () => rows });
    inbox.load();
    await flush();
    expect([...inbox.state().batchSel]).toEqual(["t1"]);
    inbox.selectBatch("t1", false);
    inbox.selectBatch("t2", true);
    rows = [...rows, row(cand("t3"))];
    for (let i = 0; i < 2; i++) {
      inbox.load();
      await flush();
      expect([...inbox.state().batchSel].sort()).toEqual(["t2", "t3"]);
    }
    // A new library forgets which rows were seen: the same ids come preselected again.
    inbox.reset();
    expect(inbox.state().batchSel.size).toBe(0);
    inbox.load();
    await flush();
    expect([...inbox.state().batchSel].sort()).toEqual(["t1", "t3"]);
  });

  it("approves the selected rows in order; a failed one keeps its error and leaves the selection", async () => {
    const { inbox, deps, calls } = setup({
      inbox_list: () => [row(cand("t1")), row(cand("x1", { source_type: "excel" }))],
      import_approve: (a) => (a.itemId === "x1" ? Promise.reject("id 已存在") : { qid: "q" }),
    });
    inbox.load();
    await flush();
    await inbox.importSelected();
    expect(calls.filter(([n]) => n === "import_approve").map(([, a]) => a)).toEqual([
      { libPath: "/lib", itemId: "t1", reassignId: false, markReview: false },
      { libPath: "/lib", itemId: "x1", reassignId: false, markReview: false },
    ]);
    expect([...inbox.state().batchErrors]).toEqual([["x1", "id 已存在"]]);
    expect([...inbox.state().batchSel]).toEqual(["t1"]);
    expect(inbox.state().busy).toBe(false);
    expect(deps.toast).toHaveBeenCalledWith({ level: "success", text: 'import:batchConfirm.importedCount {"count":1}' });
    expect(deps.changed).toHaveBeenCalledWith("/lib");
  });

  it("stops a batch when the library changes and tells the new one nothing", async () => {
    const first = deferred<unknown>();
    const { inbox, deps, calls } = setup({
      inbox_list: () => [row(cand("t1")), row(cand("t2"))],
      import_approve: (a) => (a.itemId === "t1" ? first.promise : { qid: "q" }),
    });
    inbox.load();
    await flush();
    const run = inbox.importSelected();
    inbox.bind({ ...deps, libPath: "/other" });
    first.resolve({ qid: "q" });
    await run;
    expect(calls.filter(([n]) => n === "import_approve")).toHaveLength(1);
    expect(deps.toast).not.toHaveBeenCalled();
    // The approval that did happen is announced for the library it went into.
    expect(deps.changed).toHaveBeenCalledWith("/lib");
    expect(inbox.state().busy).toBe(false);
  });

  it("sends one OCR approval for the selected rows; failed ids keep their error", async () => {
    const rows = [row(cand("o1", { source_type: "ocr" })), row(cand("o2", { source_type: "ocr" }))];
    const { inbox, calls } = setup({
      inbox_list: () => rows,
      inbox_batch_approve_for_review: () => ({ succeeded: ["o1"], failed: [{ item_id: "o2", error: "E-X: 坏" }] }),
    });
    inbox.load();
    await flush();
    inbox.selectOcr("o1", true);
    inbox.selectOcr("o2", true);
    await inbox.ocrApprove();
    expect(calls.at(-1)).toEqual(["inbox_batch_approve_for_review", { libPath: "/lib", itemIds: ["o1", "o2"] }]);
    expect([...inbox.state().ocrErrors]).toEqual([["o2", "E-X: 坏"]]);
    expect(inbox.state().ocrSel.size).toBe(0);
  });

  it.each([
    [
      "a retry the back end refuses with its own code inside",
      "retry",
      { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "E-CMD-OCR-RETRY: 未知收件箱条目 id：pending:a", context: null },
      'import:inbox.retryFailed {"error":"未知收件箱条目 id：pending:a"}',
      "E-CMD-OCR-RETRY: 未知收件箱条目 id：pending:a",
    ],
    [
      "a retry refused with a code the catalogue knows",
      "retry",
      { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "E-CMD-OCR-LINT: 写入失败", context: null },
      'import:inbox.retryFailed {"error":"识别出的题目格式有误，请在收件箱中修改后入库"}',
      "E-CMD-OCR-LINT: 写入失败",
    ],
    [
      "a discard refused with the back end's own words",
      "discard",
      { kind: "command", code: "E-CMD-LOCK", messageKey: "errors.cmd.lock", detail: "题库锁已被污染", context: null },
      'import:inbox.discardFailed {"error":"题库锁已被污染"}',
      "E-CMD-LOCK: 题库锁已被污染",
    ],
    ["a discard refused without a detail", "discard", { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", context: null }, 'import:inbox.discardFailed {"error":"操作失败，请检查路径或权限"}', "E-CMD-IO"],
  ] as const)("tells %s in the catalogue's words, its code on the details line", async (_name, act, error, text, details) => {
    const { inbox, deps } = setup({ inbox_retry: () => Promise.reject(error), import_discard: () => Promise.reject(error) });
    const item = row(cand("a"));
    await (act === "retry" ? inbox.retry(item) : inbox.discard(item));
    expect(deps.toast).toHaveBeenCalledWith({ level: "error", text, details });
  });

  it("shows the slow notice while a write has waited more than 2 s", async () => {
    vi.useFakeTimers();
    const release = deferred<null>();
    const { inbox } = setup({ import_discard: () => release.promise });
    const done = inbox.discard(row(cand("a")));
    await vi.advanceTimersByTimeAsync(SLOW_WRITE_MS - 1);
    expect(inbox.state().slow).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(inbox.state().slow).toBe(true);
    release.resolve(null);
    await done;
    expect(inbox.state().slow).toBe(false);
  });

  it("asks for the history once when opened and closes without a call", async () => {
    const { inbox, calls } = setup({ import_history: () => [{ ts: "t", event: "import.staged", source_type: "ocr", count: 2, detail: null }] });
    inbox.toggleHistory();
    expect(inbox.state().history).toEqual({ open: true, rows: null, error: null });
    await flush();
    expect(inbox.state().history.rows).toHaveLength(1);
    inbox.toggleHistory();
    expect(inbox.state().history.open).toBe(false);
    expect(calls).toEqual([["import_history", { libPath: "/lib", limit: null }]]);
  });
});
