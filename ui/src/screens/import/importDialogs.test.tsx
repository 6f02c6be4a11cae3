// @vitest-environment happy-dom
// The import menu's dialogs over a scripted back end: block text (faults by line, one staging
// call, the retry of only the failed sources, the question before unstaged text is dropped, the
// copied prompt), the web address and the question pack with its report.
import { act, type ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ImportPackResult } from "../../ipc/generated/commands";
import { FakeBackend, type CommandHandlers } from "../../ipc/testing/fakeInvoke";
import { candidateQuestion } from "../../ipc/testing/records";
import { mount } from "../../shared/testing";
import { ToastProvider, ToastStore } from "../../shared/toasts";
import { createCatalogue } from "../../i18n/catalogue";
import { COPY_PROMPT } from "../../model/blockImport";
import { ImportMenu } from "../../frame/ImportMenu";
import { subscribeInbox } from "./inboxEvents";
import { importPack, packReport, PackReportDialog } from "./PackImport";
import { ProtocolImportDialog } from "./ProtocolImportDialog";
import { WebImportDialog } from "./WebImportDialog";

vi.mock("../../shared/backend", () => ({
  notifications: vi.fn(async () => ({ isPermissionGranted: async () => false, requestPermission: async () => "denied", sendNotification: () => undefined })),
  openDialog: vi.fn(async () => null),
}));

function fakeBackend(answers: CommandHandlers) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const back = new FakeBackend(answers, { before: (name, args) => void calls.push({ name, args }) });
  return { calls, invoke: back.invoke };
}

/** Staged candidates by id, each of the given confidence. */
const staged = (confidence: number, ...ids: string[]) => ids.map((item_id) => candidateQuestion({ item_id, confidence }));

async function render(node: (close: () => void) => ReactNode) {
  const i18n = await createCatalogue("zh-CN", true);
  const toasts = new ToastStore();
  const onClose = vi.fn();
  const m = await mount(
    <I18nextProvider i18n={i18n}>
      <ToastProvider store={toasts}>{node(onClose)}</ToastProvider>
    </I18nextProvider>,
  );
  const q = <E extends HTMLElement = HTMLElement>(s: string) => m.container.querySelector(s) as E | null;
  const click = (s: string) => act(async () => void q(s)!.click());
  const type = async (s: string, value: string) => {
    const el = q<HTMLTextAreaElement | HTMLInputElement>(s)!;
    await act(async () => {
      const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const texts = () => toasts.list().map((t) => [t.level, t.text]);
  return { m, q, click, type, texts, onClose };
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

const S = "=== 题目开始 ===";
const E = "=== 题目结束 ===";
const CLEAN = [S, "题干: 一加一", "答案: 2", E, S, "题干: $1>0$", "答案: 对", E].join("\n");

let inboxChanges: string[] = [];
let off = () => {};
beforeEach(() => {
  inboxChanges = [];
  off = subscribeInbox((lib) => inboxChanges.push(lib));
});
afterEach(() => {
  off();
  document.body.innerHTML = "";
});

function protocol(answers: CommandHandlers) {
  const back = fakeBackend(answers);
  return render((close) => <ProtocolImportDialog libPath="/lib" subject="数学" invoke={back.invoke} onClose={close} />).then((r) => ({ ...r, ...back }));
}

describe("the block-format dialog", () => {
  it("lists each fault with its line and stages nothing", async () => {
    const d = await protocol({});
    await d.type(".kv-protocol-text", [S, "说明文字", "题干: 一", "题干: 二", E, S, "题干: 三"].join("\n"));
    await d.click(".kv-protocol-parse");
    expect([...d.m.container.querySelectorAll(".kv-protocol-errors li")].map((li) => li.textContent)).toEqual([
      "第 2 行：字段之前有多余内容",
      "第 4 行：字段重复：题干",
      "第 6 行：缺少块结束标记",
    ]);
    expect(d.calls).toEqual([]);
    expect(d.onClose).not.toHaveBeenCalled();
  });

  it("a text without blocks gives the whole-text fault without a line", async () => {
    const d = await protocol({});
    await d.type(".kv-protocol-text", "只有一句话");
    await d.click(".kv-protocol-parse");
    expect(d.q(".kv-protocol-errors")?.textContent).toBe("没有找到题目块");
  });

  it("an answer letter beyond the options stops the run naming it", async () => {
    const d = await protocol({});
    await d.type(".kv-protocol-text", [CLEAN, S, "题干: 选", "选项:", "A. 1", "B. 2", "C. 3", "D. 4", "答案: A E", E].join("\n"));
    await d.click(".kv-protocol-parse");
    expect(d.q(".kv-protocol-errors")?.textContent).toBe("第 3 题的答案字母 E 超出选项范围");
    expect(d.calls).toEqual([]);
  });

  it("a clean text is staged with one call, announced, and the dialog closes", async () => {
    const d = await protocol({ import_stage_texts: () => ({ candidates: staged(1, "p1", "p2"), failures: [] }) });
    await d.type(".kv-protocol-text", CLEAN);
    await d.click(".kv-protocol-parse");
    await settle();
    expect(d.calls.map((c) => c.name)).toEqual(["import_stage_texts"]);
    const files = d.calls[0].args.files as { fileName: string; content: string }[];
    expect(d.calls[0].args.libPath).toBe("/lib");
    expect(d.calls[0].args).not.toHaveProperty("intent");
    expect(files.map((f) => f.fileName)).toEqual(["protocol-import-1.tex", "protocol-import-2.tex"]);
    expect(files[1].content).toContain("\\paren[\\true]");
    expect(files[0].content).toContain("%% subject: 数学");
    expect(d.texts()).toEqual([["success", "已暂存 2 道题目，请在收件箱审核"]]);
    expect(inboxChanges).toEqual(["/lib"]);
    expect(d.onClose).toHaveBeenCalledTimes(1);
  });

  it("keeps the failed sources, retries only them, and closes once all are staged", async () => {
    let round = 0;
    const d = await protocol({
      import_stage_texts: ({ files }) => {
        round++;
        if (round === 1) return { candidates: staged(1, "p1"), failures: [{ file: files[1].fileName, error: "磁盘已满" }] };
        return { candidates: staged(1, ...files.map((f) => f.fileName)), failures: [] };
      },
    });
    await d.type(".kv-protocol-text", CLEAN);
    await d.click(".kv-protocol-parse");
    await settle();
    expect(d.texts()).toEqual([["error", "暂存失败：磁盘已满"]]);
    expect(d.q(".kv-protocol-partial")?.textContent).toBe("已暂存 1 道，1 道失败");
    expect(inboxChanges).toEqual(["/lib"]);
    expect(d.q(".kv-protocol-parse")).toBeNull();
    expect(d.q<HTMLTextAreaElement>(".kv-protocol-text")!.readOnly).toBe(true);
    // Closing now would drop the failed source: asked first.
    await d.click(".kv-protocol-close");
    expect(d.q(".kv-protocol-discard")?.getAttribute("aria-label")).toBe("放弃已粘贴的内容？");
    await d.click(".kv-protocol-discard-cancel");
    expect(d.q(".kv-protocol-discard")).toBeNull();
    expect(d.onClose).not.toHaveBeenCalled();

    await d.click(".kv-protocol-retry");
    await settle();
    expect(d.calls).toHaveLength(2);
    expect((d.calls[1].args.files as { fileName: string }[]).map((f) => f.fileName)).toEqual(["protocol-import-2.tex"]);
    expect(d.onClose).toHaveBeenCalledTimes(1);
  });

  it("a failed call keeps every source for the retry", async () => {
    let fail = true;
    const d = await protocol({
      import_stage_texts: ({ files }) => {
        if (fail) throw { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.nope", context: null, detail: "写入失败" };
        return { candidates: staged(1, ...files.map((_, i) => `p${i}`)), failures: [] };
      },
    });
    await d.type(".kv-protocol-text", CLEAN);
    await d.click(".kv-protocol-parse");
    await settle();
    expect(d.texts()).toEqual([["error", "暂存失败：写入失败"]]);
    expect(d.q(".kv-protocol-partial")).toBeNull();
    fail = false;
    await d.click(".kv-protocol-retry");
    await settle();
    expect((d.calls[1].args.files as unknown[]).length).toBe(2);
    expect(d.onClose).toHaveBeenCalledTimes(1);
  });

  it("closing with pasted text asks; with nothing pasted it closes at once", async () => {
    const d = await protocol({});
    await d.click(".kv-protocol-close");
    expect(d.onClose).toHaveBeenCalledTimes(1);
    await d.type(".kv-protocol-text", CLEAN);
    await d.click(".kv-protocol-close");
    expect(d.onClose).toHaveBeenCalledTimes(1);
    await d.click(".kv-protocol-discard-confirm");
    expect(d.onClose).toHaveBeenCalledTimes(2);
  });

  it("copies the prompt and says so, or says why it could not", async () => {
    const writeText = vi.fn(async (_: string) => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const d = await protocol({});
    await d.click(".kv-protocol-copy-prompt");
    expect(writeText).toHaveBeenCalledWith(COPY_PROMPT);
    expect(d.q(".kv-protocol-copy [role=status]")?.textContent).toBe("已复制");
    writeText.mockRejectedValueOnce(new Error("没有权限"));
    await d.click(".kv-protocol-copy-prompt");
    expect(d.q(".kv-protocol-copy [role=status]")?.textContent).toBe("复制失败：没有权限");
  });
});

describe("the web address dialog", () => {
  const choice = { provider: { kind: "deep_seek" as const }, model: "deepseek-flash" };

  async function web(answers: CommandHandlers, aiChoice: () => Promise<typeof choice | null> = async () => choice) {
    const back = fakeBackend(answers);
    const r = await render((close) => <WebImportDialog libPath="/lib" invoke={back.invoke} onClose={close} aiChoice={aiChoice} />);
    return { ...r, ...back };
  }
  const enter = (d: { q: (s: string) => HTMLElement | null }) =>
    act(async () => void d.q(".kv-web-url")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));

  it("Enter fetches with the AI choice, and the staged candidates are announced", async () => {
    const d = await web({ import_web_fetch: () => [...staged(0.9, "w1"), ...staged(0, "w2")] });
    await d.type(".kv-web-url", " https://example.org/q ");
    await enter(d);
    await settle();
    expect(d.calls).toEqual([{ name: "import_web_fetch", args: { libPath: "/lib", url: "https://example.org/q", aiProvider: { kind: "deep_seek" }, aiModel: "deepseek-flash", aiApiKey: null } }]);
    expect(d.texts()).toEqual([["success", "已暂存 1 道题目和 1 项原文"]]);
    expect(inboxChanges).toEqual(["/lib"]);
    expect(d.onClose).toHaveBeenCalledTimes(1);
  });

  it("a page with nothing to import, and a failed fetch, keep the dialog open", async () => {
    let fail = false;
    const d = await web({
      import_web_fetch: () => {
        if (fail) throw { kind: "command", code: "E-CMD-IMPORT-WEB_FETCH", messageKey: "errors.none.here", context: null, detail: "连接超时" };
        return [];
      },
    });
    await d.type(".kv-web-url", "https://example.org/empty");
    await enter(d);
    await settle();
    fail = true;
    await d.click(".kv-web-fetch");
    await settle();
    expect(d.texts()).toEqual([
      ["warning", "该网页没有可导入的内容"],
      ["error", "获取网页失败：连接超时"],
    ]);
    expect(d.onClose).not.toHaveBeenCalled();
    expect(inboxChanges).toEqual([]);
  });

  it("an AI choice that cannot be resolved is told, and the page is fetched without AI", async () => {
    const d = await web({ import_web_fetch: () => staged(1, "w1") }, async () => {
      throw new Error("密钥不可读");
    });
    await d.type(".kv-web-url", "https://example.org/q");
    await enter(d);
    await settle();
    expect(d.calls[0].args).toMatchObject({ aiProvider: null, aiModel: null });
    expect(d.texts()[0]).toEqual(["warning", "无法为网页导入准备 AI 设置：密钥不可读"]);
  });
});

describe("the question pack", () => {
  const REPLY: ImportPackResult = { imported: ["q-1", "q-2", "q-3"], skipped_duplicate: ["q-4"], reassigned: [["q-5", "q-5-x"]], failed: [["q-6", "缺少 META id"]] };

  it("imports the one chosen pack and reads the report", async () => {
    const back = fakeBackend({ import_pack: () => REPLY });
    const choose = vi.fn(async () => ["/packs/a.kvpack"]);
    const t = (k: string) => k;
    const report = await importPack(back.invoke, "/lib", choose, t);
    expect(choose).toHaveBeenCalledWith({ multiple: false, title: "import:dropzone.importPackTitle", filters: [{ name: "import:dropzone.packFilterName", extensions: ["kvpack"] }] });
    expect(back.calls).toEqual([{ name: "import_pack", args: { libPath: "/lib", packPath: "/packs/a.kvpack" } }]);
    expect(report).toEqual({ imported: ["q-1", "q-2", "q-3"], skipped: ["q-4"], reassigned: [{ from: "q-5", to: "q-5-x" }], failed: [{ id: "q-6", error: "缺少 META id" }] });
    expect(await importPack(back.invoke, "/lib", async () => null, t)).toBeNull();
    expect(back.calls).toHaveLength(1);
  });

  it("the report shows the four counts, the new ids and the failed questions", async () => {
    const d = await render((close) => <PackReportDialog report={packReport(REPLY)} onClose={close} />);
    expect([...d.m.container.querySelectorAll(".kv-pack-counts li")].map((li) => li.textContent)).toEqual(["已导入 3 道", "跳过 1 道（已存在）", "重新分配 ID 1 道", "失败 1 道"]);
    expect(d.q(".kv-pack-reassigned")?.textContent).toBe("q-5 → q-5-x");
    expect(d.q(".kv-pack-failed")?.textContent).toBe("q-6：缺少 META id");
    await d.click(".kv-pack-close");
    expect(d.onClose).toHaveBeenCalled();
  });
});

describe("the import menu", () => {
  it("says why an entry is disabled only while one is", async () => {
    const run = vi.fn();
    const all = { "pick-files": run, "paste-url": run, protocol: run, pack: run };
    for (const [actions, reason] of [
      [all, null],
      [{ ...all, "pick-files": undefined }, "该导入界面尚未提供"],
    ] as const) {
      const d = await render(() => <ImportMenu shell onNewQuestion={run} actions={actions} />);
      await d.click(".kv-import-trigger");
      expect(d.q(".kv-import-reason")?.textContent ?? null).toBe(reason);
      await d.click(".kv-import-menu [data-import=pack]");
      await d.m.unmount();
    }
    expect(run).toHaveBeenCalledTimes(2);
  });
});
