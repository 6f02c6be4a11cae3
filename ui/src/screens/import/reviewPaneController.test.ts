// The review pane's controller over a fake back end, without the view: what it opens an item
// with and reads for it, the edit saved and linted after the delay and remembered for the page,
// the approval held up by every blocking error, a discard that saves the edit first, the
// failures told in the catalogue's words, one write at a time across panes, and replies for an
// item the pane has left.
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { i18n as I18n } from "i18next";
import type { ImportApprovedQuestion } from "../../ipc/generated/commands";
import { FakeBackend, type CommandHandlers } from "../../ipc/testing/fakeInvoke";
import { candidateQuestion } from "../../ipc/testing/records";
import { createCatalogue } from "../../i18n/catalogue";
import type { InboxItem } from "./inboxModel";
import { AUTOSAVE_MS } from "./pendingSave";
import { failureText, ReviewPaneController, ReviewSession, type ReviewPaneDeps } from "./reviewPaneController";

const META = "%%KOVRIN-META v=0.1\n%% id: q-new-1\n%% type: 单选题\n%% subject: 数学\n%% answer: [A]\n%%END-META\n";
const CHOICE = `${META}\\begin{question}\n1+1=?\n\\begin{choices}\n\\item* 2\n\\item 3\n\\end{choices}\n\\end{question}\n`;

function itemOf(id: string, over: Partial<InboxItem> = {}, candidate: Partial<NonNullable<InboxItem["candidate"]>> = {}): InboxItem {
  return {
    id: `pending:${id}`,
    origin: "pending",
    status: "ready_to_import",
    candidate: { item_id: id, tex: CHOICE, type: "单选题", subject: "数学", confidence: 0.9, source_type: "text-direct", source_ref: "a.kvq", note: null, lint: [], dup_hint: null, created_at: "", status: "pending", ...candidate },
    question_id: null,
    job_id: null,
    page_index: null,
    error: null,
    created_at: "",
    updated_at: "",
    ...over,
  };
}

const approved = (qid: string): ImportApprovedQuestion => ({ qid, file: `items/${qid}.q/source.kvq`, dup_confirmed: false, source_type: "text-direct" });
const ioError = (detail: string) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail, context: null });

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

let i18n: I18n;
beforeAll(async () => {
  i18n = await createCatalogue("zh-CN", true);
});
afterEach(() => vi.useRealTimers());

function pane(item: InboxItem, answers: CommandHandlers, over: Partial<ReviewPaneDeps> = {}) {
  const back = new FakeBackend({ lint_text: () => [], ...answers });
  const toasts: { level: string; text: string }[] = [];
  const deps: ReviewPaneDeps = {
    libPath: "/lib",
    item,
    invoke: back.invoke,
    aiChoice: async () => ({ provider: { kind: "open_ai" }, model: "gpt-test" }),
    changed: vi.fn(),
    onSettled: vi.fn(),
    session: new ReviewSession(),
    toast: (t) => void toasts.push(t),
    t: (k, v) => String(i18n.t(k, v ?? {})),
    words: (e) => failureText(i18n, e),
    ...over,
  };
  const c = new ReviewPaneController(deps);
  const close = c.open();
  return { c, back, deps, toasts, close, texts: () => toasts.map((t) => t.text) };
}

describe("the review pane's controller", () => {
  it("opens an OCR candidate with its region and the services to recognise it with, and lints after the delay", async () => {
    vi.useFakeTimers();
    const item = itemOf("o1", { status: "needs_review" }, { source_type: "ocr", ocr_region: { x: 0.1, y: 0.2, width: 0.5, height: 0.3 }, lint: [{ rule: "W-OLD", severity: "warning", line: 2, message: "旧的" }] });
    const p = pane(item, {
      ocr_custom_list: () => [{ name: "本地 MinerU", ident: "local", base_url: "http://127.0.0.1:8000", api_format: "mineru_compatible" }],
      lint_text: () => [{ rule: "V-ANS", severity: "error", line: 5, message: "答案与选项不符" }],
    });
    // The staged findings until the first lint answers.
    expect(p.c.state()).toMatchObject({ text: CHOICE, original: CHOICE, region: { x: 0.1, y: 0.2, width: 0.5, height: 0.3 } });
    expect(p.c.state().lint.map((l) => l.rule)).toEqual(["W-OLD"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(p.c.state().providers).toEqual([{ kind: "mineru_saas" }, { kind: "mathpix" }, { kind: "custom", name: "本地 MinerU" }]);
    expect(p.back.callsOf("lint_text")).toEqual([]);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(p.back.callsOf("lint_text")).toEqual([{ text: CHOICE }]);
    expect(p.c.state().lint.map((l) => l.rule)).toEqual(["V-ANS"]);
    p.close();
  });

  it("saves an edit after the delay, lints the saved text, and a later pane of the item shows the edit", async () => {
    vi.useFakeTimers();
    const item = itemOf("e1");
    const session = new ReviewSession();
    const p = pane(item, { import_update_pending: ({ itemId, tex }) => candidateQuestion({ item_id: itemId, tex }) }, { session });
    p.c.changeText(CHOICE.replace("1+1=?", "1+2=?"));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS - 1);
    expect(p.back.callsOf("import_update_pending")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(p.back.callsOf("import_update_pending")).toEqual([{ libPath: "/lib", itemId: "e1", tex: CHOICE.replace("1+1=?", "1+2=?") }]);
    expect(p.back.callsOf("lint_text").at(-1)).toEqual({ text: CHOICE.replace("1+1=?", "1+2=?") });
    p.close();
    const again = pane(item, {}, { session });
    expect(again.c.state().text).toContain("1+2=?");
    again.close();
  });

  it("leaving the item saves the waiting edit to its own item, and no reply asked for before changes the pane", async () => {
    const lint = deferred<unknown[]>();
    const p = pane(itemOf("l1"), { import_update_pending: ({ itemId, tex }) => candidateQuestion({ item_id: itemId, tex }), lint_text: () => lint.promise as never });
    vi.useFakeTimers();
    p.c.changeText(CHOICE.replace("1+1=?", "留下的"));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS - 10);
    p.close();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(p.back.callsOf("import_update_pending").map((c) => c.itemId)).toEqual(["l1"]);
    // The lint of the first opening was under way when the pane left: its answer is dropped.
    lint.resolve([{ rule: "V-ANS", severity: "error", line: 5, message: "晚到" }]);
    await flush();
    expect(p.c.state().lint).toEqual([]);
  });

  it("a failed lint says the findings are older and keeps them", async () => {
    vi.useFakeTimers();
    const p = pane(itemOf("f1", {}, { lint: [{ rule: "W-OLD", severity: "warning", line: 2, message: "旧的" }] }), {
      lint_text: () => {
        throw "lint 服务不可用";
      },
    });
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(p.c.state().lintUnavailable).toBe(true);
    expect(p.c.state().lint.map((l) => l.rule)).toEqual(["W-OLD"]);
    p.close();
  });

  it("refuses the approval while lint errors hold it up, naming every one of them", async () => {
    vi.useFakeTimers();
    const p = pane(itemOf("b1"), {
      import_approve: () => approved("q-new-1"),
      lint_text: () => [
        { rule: "V-ANS", severity: "error", line: 5, message: "答案与选项不符" },
        { rule: "V-CHOICE", severity: "error", line: 7, message: "选项少于两个" },
        { rule: "W-STYLE", severity: "warning", line: 2, message: "题干过短" },
        // The approval gives a staged text its id: not an error that holds it up.
        { rule: "V-REQ", severity: "error", line: 0, message: "缺少必填字段：`id`" },
      ],
    });
    expect(p.c.blockedReason()).toBeUndefined();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(p.c.blockedReason()).toBe("检查发现 2 个错误、1 个警告、1 个提示，修正后才能入库：✕ L5 V-ANS 答案与选项不符；✕ L7 V-CHOICE 选项少于两个");
    await p.c.approve();
    expect(p.back.callsOf("import_approve")).toEqual([]);
    expect(p.deps.onSettled).not.toHaveBeenCalled();
    p.close();
  });

  it("an approval saves the waiting edit first; a failed save stops it and is told", async () => {
    let refuse = true;
    const p = pane(itemOf("a1"), {
      import_update_pending: ({ itemId, tex }) => {
        if (refuse) throw "磁盘已满";
        return candidateQuestion({ item_id: itemId, tex });
      },
      import_approve: () => approved("q-new-1"),
    });
    p.c.changeText(CHOICE.replace("1+1=?", "改过的"));
    await p.c.approve();
    expect(p.texts()).toEqual(["保存修改失败：磁盘已满"]);
    expect(p.back.callsOf("import_approve")).toEqual([]);
    refuse = false;
    p.c.changeText(CHOICE.replace("1+1=?", "再改"));
    await p.c.approve();
    expect(p.back.names().filter((n) => n !== "lint_text")).toEqual(["import_update_pending", "import_update_pending", "import_approve"]);
    expect(p.back.callsOf("import_approve")).toEqual([{ libPath: "/lib", itemId: "a1", reassignId: false, markReview: false }]);
    expect(p.deps.changed).toHaveBeenCalledWith("/lib");
    expect(p.deps.onSettled).toHaveBeenCalledWith(expect.objectContaining({ id: "pending:a1" }), "approved");
    expect(p.texts().at(-1)).toBe("已入库");
    p.close();
  });

  it("completes a library question's review with the text on screen, saving nothing on the way", async () => {
    const item = itemOf("r1", { id: "library:q-new-1", origin: "library", status: "needs_review", question_id: "q-new-1" });
    const p = pane(item, { inbox_complete_review: ({ questionId }) => ({ ...approved(questionId), source_type: "ocr" }) });
    p.c.changeText(CHOICE.replace("1+1=?", "1+3=?"));
    await p.c.approve();
    expect(p.back.callsOf("import_update_pending")).toEqual([]);
    expect(p.back.callsOf("inbox_complete_review")).toEqual([{ libPath: "/lib", questionId: "q-new-1", editedTex: CHOICE.replace("1+1=?", "1+3=?") }]);
    p.close();
  });

  it("a refused discard keeps the edit, saved first, and tells the refusal in the catalogue's words", async () => {
    const session = new ReviewSession();
    const item = itemOf("d1");
    const p = pane(item, { import_update_pending: ({ itemId, tex }) => candidateQuestion({ item_id: itemId, tex }), import_discard: () => Promise.reject(ioError("候选被占用")) }, { session });
    p.c.changeText(CHOICE.replace("1+1=?", "留下的修改"));
    await p.c.discard();
    expect(p.back.names().filter((n) => n !== "lint_text")).toEqual(["import_update_pending", "import_discard"]);
    expect(p.texts()).toEqual(["丢弃失败：操作失败，请检查路径或权限"]);
    expect(p.deps.onSettled).not.toHaveBeenCalled();
    expect(session.edited.get("/lib\npending:d1")).toContain("留下的修改");
    p.close();
  });

  it("a discard that went through ends the item's review and forgets its edit", async () => {
    const session = new ReviewSession();
    const p = pane(itemOf("d2"), { import_update_pending: ({ itemId, tex }) => candidateQuestion({ item_id: itemId, tex }), import_discard: () => null }, { session });
    p.c.changeText(CHOICE.replace("1+1=?", "丢掉的"));
    await p.c.discard();
    expect(p.texts()).toEqual(["已丢弃该项"]);
    expect(p.deps.onSettled).toHaveBeenCalledWith(expect.objectContaining({ id: "pending:d2" }), "discarded");
    expect(session.edited.has("/lib\npending:d2")).toBe(false);
    p.close();
  });

  it.each([
    ["no AI switched on", async () => null, "AI 功能未开启，部分操作不可用", "warning"],
    ["a refused re-split", async () => ({ provider: { kind: "open_ai" as const }, model: "m" }), "AI 服务出错", "error"],
  ])("a re-split with %s is told and settles nothing", async (_name, aiChoice, text, level) => {
    const p = pane(itemOf("s1"), { import_resplit: () => Promise.reject("AI 服务出错") }, { aiChoice });
    await p.c.restructure();
    expect(p.toasts).toEqual([{ level, text }]);
    expect(p.deps.onSettled).not.toHaveBeenCalled();
    p.close();
  });

  it("recognises an OCR page again with the chosen service, storing a redrawn region first", async () => {
    const p = pane(itemOf("o2", { status: "needs_review" }, { source_type: "ocr", ocr_region: { x: 0.1, y: 0.2, width: 0.5, height: 0.3 } }), {
      ocr_custom_list: () => [],
      import_update_ocr_region: ({ itemId }) => candidateQuestion({ item_id: itemId }),
      import_ocr_reprocess: () => ({ candidates: [], removedItemIds: [] }),
    });
    await flush();
    p.c.chooseProvider(1);
    p.c.setRegion({ x: 0, y: 0, width: 1, height: 1 });
    await p.c.recognize();
    expect(p.back.names().filter((n) => n.startsWith("import_"))).toEqual(["import_update_ocr_region", "import_ocr_reprocess"]);
    expect(p.back.callsOf("import_ocr_reprocess")[0]).toMatchObject({ action: "recognize", ocrProvider: { kind: "mathpix" }, aiModel: "gpt-test" });
    expect(p.deps.onSettled).toHaveBeenCalledWith(expect.objectContaining({ id: "pending:o2" }), "resplit");
    p.close();
  });

  it("runs one write of the session at a time, across panes", async () => {
    const session = new ReviewSession();
    const approval = deferred<ImportApprovedQuestion>();
    const a = pane(itemOf("w1"), { import_approve: () => approval.promise }, { session });
    const b = pane(itemOf("w2"), { import_discard: () => null }, { session });
    const first = a.c.approve();
    expect(session.state().busy).toBe(true);
    await b.c.discard();
    expect(b.back.callsOf("import_discard")).toEqual([]);
    approval.resolve(approved("q-new-1"));
    await first;
    expect(session.state().busy).toBe(false);
    await b.c.discard();
    expect(b.back.callsOf("import_discard")).toHaveLength(1);
    a.close();
    b.close();
  });

  it("an item left while its approval runs is told nothing, and its outcome still reaches the run while the library stays", async () => {
    const approval = deferred<ImportApprovedQuestion>();
    const item = itemOf("x1");
    const p = pane(item, { import_approve: () => approval.promise });
    const running = p.c.approve();
    p.close();
    p.c.bind({ ...p.deps, item: itemOf("x2") });
    p.c.open();
    approval.resolve(approved("q-new-1"));
    await running;
    expect(p.texts()).toEqual([]);
    expect(p.deps.onSettled).toHaveBeenCalledWith(expect.objectContaining({ id: "pending:x1" }), "approved");
  });

  it("a reply for a library the pane no longer shows settles nothing", async () => {
    const approval = deferred<ImportApprovedQuestion>();
    const p = pane(itemOf("y1"), { import_approve: () => approval.promise });
    const running = p.c.approve();
    p.close();
    p.c.bind({ ...p.deps, libPath: "/other-library" });
    p.c.open();
    approval.resolve(approved("q-new-1"));
    await running;
    expect(p.deps.onSettled).not.toHaveBeenCalled();
    expect(p.texts()).toEqual([]);
  });
});
