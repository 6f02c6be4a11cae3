// @vitest-environment happy-dom
// The review pane against a fake back end: the automatic save 400 ms after the last edit, the
// approval that flushes it first and stops when it failed, lint errors blocking approval, text
// the form cannot hold surviving an edit, one write at a time, and replies for a library the
// pane no longer shows.
import { act, type ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import { describe, expect, it, vi } from "vitest";
import type { ImportApprovedQuestion } from "../../ipc/generated/commands";
import { FakeBackend, type CommandHandlers } from "../../ipc/testing/fakeInvoke";
import { candidateQuestion } from "../../ipc/testing/records";
import { mount } from "../../shared/testing";
import { ToastProvider, ToastStore } from "../../shared/toasts";
import { createCatalogue } from "../../i18n/catalogue";
import type { InboxItem } from "./inboxModel";
import { ReviewPane } from "./ReviewPane";

vi.hoisted(() => Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true }));

vi.mock("../../shared/backend", () => ({ invokeCommand: vi.fn(), captureTelemetry: vi.fn() }));
vi.mock("../../ai/modelChoice", () => ({ currentAiChoice: vi.fn(async () => ({ provider: { kind: "open_ai" }, model: "gpt-test" })) }));

const META = "%%KOVRIN-META v=0.1\n%% id: q-new-1\n%% type: 单选题\n%% subject: 数学\n%% answer: [A]\n%%END-META\n";
const CHOICE = `${META}\\begin{question}\n1+1=?\n\\begin{choices}\n\\item* 2\n\\item 3\n\\end{choices}\n\\end{question}\n`;
// Text before the question and after the solution: the form would drop both.
const WRAPPED = `${META}前言：本题选自练习册。\n\\begin{question}\n求 $x$。\n\\end{question}\n\\begin{solution}\n$x=1$\n\\end{solution}\n附注：请核对。\n`;

// Each test its own candidate: the pane remembers edits per library and item for the page's life.
let serial = 0;

function itemOf(tex: string, more: Partial<InboxItem> = {}): InboxItem {
  const n = ++serial;
  return {
    id: `pending:c-${n}`,
    origin: "pending",
    status: "ready_to_import",
    candidate: {
      item_id: `c-${n}`,
      tex,
      type: "单选题",
      subject: "数学",
      confidence: 0.9,
      source_type: "text-direct",
      source_ref: "a.kvq",
      note: null,
      lint: [],
      dup_hint: null,
      created_at: "2026-01-01T00:00:00Z",
      status: "pending",
    },
    question_id: null,
    job_id: null,
    page_index: null,
    error: null,
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    ...more,
  };
}

type Call = { name: string; args: Record<string, unknown> };

function fakeBackend(answers: CommandHandlers) {
  const calls: Call[] = [];
  const back = new FakeBackend(answers, {
    before: (name, args) => {
      calls.push({ name, args });
      if (!(name in answers)) throw new Error(`Command ${name} not found`);
    },
  });
  return { calls, invoke: back.invoke, named: (n: string) => calls.filter((c) => c.name === n) };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** The approval's answer for a candidate written as question `qid`. */
const approved = (qid: string): ImportApprovedQuestion => ({ qid, file: `items/${qid}.q/source.kvq`, dup_confirmed: false, source_type: "text-direct" });
/** The saved edit's answer: the candidate with its new text. */
const saved = ({ itemId, tex }: { itemId: string; tex: string }) => candidateQuestion({ item_id: itemId, tex });

const wait = (ms: number) => act(async () => new Promise((r) => setTimeout(r, ms)));

async function open(item: InboxItem, answers: CommandHandlers, libPath = "/lib") {
  const i18n = await createCatalogue("zh-CN", true);
  const toasts = new ToastStore();
  const backend = fakeBackend({ lint_text: () => [], ...answers });
  const onSettled = vi.fn();
  const tree = (lib: string): ReactNode => (
    <I18nextProvider i18n={i18n}>
      <ToastProvider store={toasts}>
        <ReviewPane libPath={lib} item={item} invoke={backend.invoke} onSettled={onSettled} />
      </ToastProvider>
    </I18nextProvider>
  );
  const m = await mount(tree(libPath));
  await wait(0);
  const q = (s: string) => m.container.querySelector(s) as HTMLElement | null;
  const setField = async (name: string, value: string) => {
    const input = q(`[name=${name}]`) as HTMLInputElement;
    await act(async () => {
      const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const click = (s: string) => act(async () => void q(s)!.click());
  const relabel = (lib: string) => act(async () => m.root.render(tree(lib)));
  const texts = () => toasts.list().map((t) => t.text);
  return { m, q, setField, click, relabel, texts, onSettled, ...backend };
}

describe("the review pane", () => {
  it("saves an edit 400 ms after the last change, not before", async () => {
    const p = await open(itemOf(CHOICE), { import_update_pending: saved });
    // The clock of the page, not the machine's: a loaded machine must not move the boundary.
    vi.useFakeTimers();
    const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    try {
      await p.setField("meta-subject", "物");
      await advance(200);
      await p.setField("meta-subject", "物理");
      await advance(399);
      expect(p.named("import_update_pending")).toEqual([]);
      await advance(1);
    } finally {
      vi.useRealTimers();
    }
    const saves = p.named("import_update_pending");
    expect(saves).toHaveLength(1);
    expect(saves[0].args).toMatchObject({ libPath: "/lib", itemId: "c-1" });
    expect(saves[0].args.tex).toContain("%% subject: 物理");
    // Linted after the same delay, with the saved text.
    expect(p.named("lint_text").at(-1)?.args.text).toBe(saves[0].args.tex);
    await p.m.unmount();
  });

  it("an approval flushes the waiting edit first and approves after it", async () => {
    const p = await open(itemOf(CHOICE), { import_update_pending: saved, import_approve: () => approved("q-new-1") });
    await p.setField("draft-stem", "1+2=?");
    await p.click(".kv-review-approve");
    await wait(0);
    expect(p.calls.filter((c) => c.name !== "lint_text").map((c) => c.name)).toEqual(["import_update_pending", "import_approve"]);
    expect(p.named("import_update_pending")[0].args.tex).toContain("1+2=?");
    expect(p.named("import_approve")[0].args).toMatchObject({ libPath: "/lib", itemId: "c-2", reassignId: false });
    expect(p.onSettled).toHaveBeenCalledWith(expect.objectContaining({ id: "pending:c-2" }), "approved");
    // The flushed edit is not saved a second time when its delay runs out.
    await wait(450);
    expect(p.named("import_update_pending")).toHaveLength(1);
    await p.m.unmount();
  });

  it("a failed save is reported and stops the approval", async () => {
    const p = await open(itemOf(CHOICE), {
      import_update_pending: () => {
        throw "磁盘已满";
      },
      import_approve: () => approved("q-new-1"),
    });
    await p.setField("draft-stem", "改过的题干");
    await p.click(".kv-review-approve");
    await wait(0);
    expect(p.texts()).toContain("保存修改失败：磁盘已满");
    expect(p.named("import_approve")).toEqual([]);
    expect(p.onSettled).not.toHaveBeenCalled();
    await p.m.unmount();
  });

  it("lint errors of the edited text disable the approval", async () => {
    const p = await open(itemOf(CHOICE), {
      import_update_pending: saved,
      lint_text: (args) => (String(args.text).includes("[B]") ? [{ rule: "V-ANS", severity: "error", line: 5, message: "答案与选项不符" }] : []),
    });
    expect((p.q(".kv-review-approve") as HTMLButtonElement).disabled).toBe(false);
    await p.setField("meta-answer", "[B]");
    await wait(450);
    expect((p.q(".kv-review-approve") as HTMLButtonElement).disabled).toBe(true);
    expect(p.q(".kv-review-issues [data-rule=V-ANS]")?.textContent).toContain("答案与选项不符");
    await p.click(".kv-review-approve");
    expect(p.named("import_approve")).toEqual([]);
    await p.m.unmount();
  });

  it("a greyed approval names every error that holds it up", async () => {
    const errors = [
      { rule: "V-ANS", severity: "error", line: 5, message: "答案与选项不符" },
      { rule: "V-CHOICE", severity: "error", line: 7, message: "选项少于两个" },
    ];
    const p = await open(itemOf(CHOICE), {
      import_update_pending: saved,
      lint_text: (args) => (String(args.text).includes("[B]") ? [...errors, { rule: "W-STYLE", severity: "warning", line: 2, message: "题干过短" }] : []),
    });
    await p.setField("meta-answer", "[B]");
    await wait(450);
    const reason = p.q(".kv-review-blocked")?.textContent ?? "";
    expect(reason).toContain("修正后才能入库");
    for (const e of errors) expect(reason).toContain(`L${e.line} ${e.rule} ${e.message}`);
    expect(reason).not.toContain("题干过短");
    expect(p.q(".kv-review-approve")?.getAttribute("title")).toBe(reason);
    await p.m.unmount();
  });

  it("a staged text's missing id does not hold up its approval, which gives it one", async () => {
    const missingId = { rule: "V-REQ", severity: "error", line: 0, message: "缺少必填字段：`id`" };
    const p = await open(itemOf(CHOICE), {
      import_update_pending: saved,
      import_approve: () => approved("q-new"),
      lint_text: () => [missingId],
    });
    await p.setField("meta-answer", "[B]");
    await wait(450);
    expect(p.q(".kv-review-issues [data-rule=V-REQ]")?.textContent).toContain("缺少必填字段");
    expect((p.q(".kv-review-approve") as HTMLButtonElement).disabled).toBe(false);
    await p.click(".kv-review-approve");
    await wait(0);
    expect(p.named("import_approve")).toHaveLength(1);
    await p.m.unmount();
  });

  it("text before the question and after the solution survives an edit", async () => {
    const p = await open(itemOf(WRAPPED), { import_update_pending: saved });
    // Not in the form, which would drop it: in source mode with the reason.
    expect(p.q("textarea[name=draft-stem]")).toBeNull();
    expect(p.q(".kv-source-reason")).not.toBeNull();
    await p.setField("meta-subject", "物理");
    await wait(450);
    const tex = String(p.named("import_update_pending")[0]?.args.tex);
    expect(tex).toBe(WRAPPED.replace("%% subject: 数学", "%% subject: 物理"));
    await p.m.unmount();
  });

  it("a refused discard keeps the edit: it is saved first, and later edits still save", async () => {
    const p = await open(itemOf(CHOICE), {
      import_update_pending: saved,
      import_discard: () => {
        throw "候选被占用";
      },
    });
    await p.setField("draft-stem", "留下的修改");
    await p.click(".kv-review-discard");
    await wait(0);
    expect(p.calls.filter((c) => c.name !== "lint_text").map((c) => c.name)).toEqual(["import_update_pending", "import_discard"]);
    expect(p.named("import_update_pending")[0].args.tex).toContain("留下的修改");
    expect(p.texts()).toContain("丢弃失败：候选被占用");
    expect(p.onSettled).not.toHaveBeenCalled();
    await p.setField("draft-stem", "留下的修改二");
    await wait(450);
    expect(p.named("import_update_pending").at(-1)?.args.tex).toContain("留下的修改二");
    await p.m.unmount();
  });

  it("re-recognises an OCR candidate: a changed region is stored first, then the chosen service runs", async () => {
    const base = itemOf(CHOICE, { status: "needs_review" });
    const item: InboxItem = {
      ...base,
      candidate: { ...base.candidate!, source_type: "ocr", source_ref: "/扫描/第3页.png", confidence: 0.6, ocr_region: { x: 0.1, y: 0.2, width: 0.5, height: 0.3 } },
    };
    const p = await open(item, {
      ocr_custom_list: () => [{ name: "本地 MinerU", ident: "local", base_url: "http://127.0.0.1:8000", api_format: "mineru_compatible" }],
      import_update_ocr_region: ({ itemId }) => candidateQuestion({ item_id: itemId }),
      import_ocr_reprocess: () => ({ candidates: [], removedItemIds: [] }),
    });
    await wait(0);
    // The page is shown with the stored region.
    expect((p.q(".kv-review-region") as HTMLElement).style.left).toBe("10%");
    const select = p.q(".kv-review-reocr select") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["MinerU", "Mathpix", "本地 MinerU"]);
    await act(async () => {
      select.value = "2";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await p.click(".kv-review-region-reset");
    await p.click(".kv-review-recognize");
    await wait(0);
    const writes = p.calls.filter((c) => c.name.startsWith("import_"));
    expect(writes.map((c) => c.name)).toEqual(["import_update_ocr_region", "import_ocr_reprocess"]);
    expect(writes[0].args.region).toEqual({ x: 0, y: 0, width: 1, height: 1 });
    expect(writes[1].args).toMatchObject({ action: "recognize", ocrProvider: { kind: "custom", name: "本地 MinerU" }, aiProvider: { kind: "open_ai" }, aiModel: "gpt-test" });
    expect(p.onSettled).toHaveBeenCalledWith(expect.objectContaining({ id: item.id }), "resplit");
    await p.m.unmount();
  });

  it.each([
    // The scanned document itself, a file of this computer: the page picture is not there.
    ["/home/教师/扫描/试卷.pdf", "这一页的页面图片不在了，无法显示原图；重新识别这一页可以再得到它"],
    ["C:\\扫描\\试卷.pdf", "这一页的页面图片不在了，无法显示原图；重新识别这一页可以再得到它"],
    // Anything else is said as it is.
    ["第 3 页", "第 3 页"],
  ])("says of a scan whose source is %s that %s, and shows no path", async (sourceRef, said) => {
    const base = itemOf(CHOICE, { status: "needs_review" });
    const item: InboxItem = { ...base, candidate: { ...base.candidate!, source_type: "ocr", source_ref: sourceRef, confidence: 0.6 } };
    const p = await open(item, {});
    await wait(0);
    expect(p.q(".kv-review-image-none p")?.textContent).toBe(said);
    await p.m.unmount();
  });

  it("restructures an OCR candidate through the OCR re-split, another one through the AI re-split", async () => {
    const base = itemOf(CHOICE);
    const ocr: InboxItem = { ...base, candidate: { ...base.candidate!, source_type: "ocr" } };
    const p = await open(ocr, { ocr_custom_list: () => [], import_ocr_reprocess: () => ({ candidates: [], removedItemIds: [] }) });
    await p.click(".kv-review-resplit");
    await wait(0);
    expect(p.named("import_ocr_reprocess")[0]?.args).toMatchObject({ action: "resplit", ocrProvider: null });
    expect(p.named("import_update_ocr_region")).toEqual([]);
    await p.m.unmount();
    const q = await open(itemOf(CHOICE), { import_resplit: () => [] });
    await q.click(".kv-review-resplit");
    await wait(0);
    expect(q.named("import_resplit")[0]?.args).toMatchObject({ aiProvider: { kind: "open_ai" }, aiModel: "gpt-test" });
    expect(q.onSettled).toHaveBeenCalledWith(expect.anything(), "resplit");
    await q.m.unmount();
  });

  it("runs one write at a time", async () => {
    const approval = deferred<ImportApprovedQuestion>();
    const p = await open(itemOf(CHOICE), { import_approve: () => approval.promise, import_discard: () => null });
    await p.click(".kv-review-approve");
    expect((p.q(".kv-review-discard") as HTMLButtonElement).disabled).toBe(true);
    await p.click(".kv-review-approve");
    expect(p.named("import_approve")).toHaveLength(1);
    expect(p.named("import_discard")).toEqual([]);
    await act(async () => approval.resolve(approved("q-new-1")));
    await wait(0);
    expect((p.q(".kv-review-discard") as HTMLButtonElement).disabled).toBe(false);
    await p.m.unmount();
  });

  it("drops the reply of a library the pane no longer shows", async () => {
    const approval = deferred<ImportApprovedQuestion>();
    const p = await open(itemOf(CHOICE), { import_approve: () => approval.promise });
    await p.click(".kv-review-approve");
    await p.relabel("/other-library");
    await act(async () => approval.resolve(approved("q-new-1")));
    await wait(0);
    expect(p.onSettled).not.toHaveBeenCalled();
    expect(p.texts()).not.toContain("已入库");
    await p.m.unmount();
  });

  it("a library question under review completes its review with the edited text", async () => {
    const item = itemOf(CHOICE, { id: "library:q-new-1", origin: "library", status: "needs_review", question_id: "q-new-1" });
    const p = await open(item, { inbox_complete_review: ({ questionId }) => ({ qid: questionId, file: `items/${questionId}.q/source.kvq`, dup_confirmed: false, source_type: "ocr" }) });
    expect(p.q(".kv-review-approve")?.textContent).toBe("完成审核");
    await p.setField("draft-stem", "1+3=?");
    await p.click(".kv-review-approve");
    await wait(0);
    // Not a staged candidate: nothing is saved on the way.
    expect(p.named("import_update_pending")).toEqual([]);
    const done = p.named("inbox_complete_review");
    expect(done).toHaveLength(1);
    expect(done[0].args).toMatchObject({ libPath: "/lib", questionId: "q-new-1" });
    expect(done[0].args.editedTex).toContain("1+3=?");
    await p.m.unmount();
  });
});
