// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createCatalogue } from "../../i18n/catalogue";

const handlers = new Map<string, (p: unknown) => void>();
vi.mock("../../shared/backend", () => ({
  listenAuthenticated: vi.fn(async (event: string, handler: (p: unknown) => void) => {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  }),
}));

const reloads: string[] = [];
vi.mock("./unfinishedBatches", () => ({ reloadUnfinishedBatches: (libPath: string, ended?: string) => void reloads.push(`${libPath} ${ended}`) }));

const { ProgressChips, batchChip } = await import("./ProgressChips");
const i18n = await createCatalogue("zh-CN", true);

beforeEach(() => {
  handlers.clear();
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function mountChips(libPath = "/lib") {
  const view = render(
    <I18nextProvider i18n={i18n}>
      <ProgressChips libPath={libPath} />
    </I18nextProvider>,
  );
  await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
  const send = (event: string, payload: unknown) => act(async () => handlers.get(event)?.(payload));
  const chip = (kind: string) => view.container.querySelector(`.kv-progress-${kind}`)?.textContent ?? null;
  return { view, send, chip };
}

describe("the import chip", () => {
  it("follows the stages, keeps its text for stages without one, ignores saves by hand and goes 4 s after the end", async () => {
    const c = await mountChips();
    await c.send("import://progress", { sourceType: "word", intent: "import_review", stage: "extracting", status: "progress", candidateCount: 0 });
    expect(c.chip("import")).toBe("正在提取文档内容…");
    await c.send("import://progress", { sourceType: "word", intent: "import_review", stage: "progress", status: "progress" });
    expect(c.chip("import")).toBe("正在提取文档内容…");
    await c.send("import://progress", { sourceType: "word", intent: "manual_save", stage: "staging", status: "completed", candidateCount: 1 });
    expect(c.chip("import")).toBe("正在提取文档内容…");
    // Not finished: a click leaves it.
    fireEvent.click(c.view.container.querySelector(".kv-progress-import")!);
    expect(c.chip("import")).toBe("正在提取文档内容…");
    await c.send("import://progress", { sourceType: "word", intent: "import_review", stage: "staging", status: "completed", candidateCount: 3 });
    expect(c.chip("import")).toBe("已生成 3 道待审核题目");
    await act(async () => void (await vi.advanceTimersByTimeAsync(3900)));
    expect(c.chip("import")).toBe("已生成 3 道待审核题目");
    await act(async () => void (await vi.advanceTimersByTimeAsync(200)));
    expect(c.chip("import")).toBeNull();
  });

  it("a failure shows its text; a click on a finished chip removes it", async () => {
    const c = await mountChips();
    await c.send("import://progress", { intent: "import_review", stage: "started", status: "started" });
    expect(c.chip("import")).toBeNull();
    await c.send("import://progress", { intent: "import_review", stage: "staging", status: "failed" });
    expect(c.chip("import")).toBe("导入失败");
    fireEvent.click(c.view.container.querySelector(".kv-progress-import")!);
    expect(c.chip("import")).toBeNull();
  });
});

describe("the batch chip", () => {
  it.each([
    [{ fileIndex: 0, totalFiles: 3, status: "processing", stage: null }, undefined, "正在处理第 1 / 3 个文件"],
    [{ fileIndex: 1, totalFiles: 3, status: "processing", stage: "recognizing" }, undefined, "正在处理第 2 / 3 个文件 · 正在识别图片文字…"],
    [{ fileIndex: 1, totalFiles: 3, status: "processing", stage: "started" }, "正在识别图片文字…", "正在处理第 2 / 3 个文件 · 正在识别图片文字…"],
    [{ fileIndex: 2, totalFiles: 3, status: "failed", stage: null }, "x", "正在处理第 3 / 3 个文件 · 导入失败"],
    [{ fileIndex: 2, totalFiles: 3, status: "done", stage: null }, "正在清理文本…", "正在处理第 3 / 3 个文件"],
  ])("%j", (event, last, want) => {
    expect(batchChip(i18n, event as never, last).chip.text).toBe(want);
  });

  it("the end of a batch asks for the unfinished batches of the library", async () => {
    reloads.length = 0;
    const c = await mountChips("/lib/一");
    await c.send("import://batch-progress", { batchId: "b", fileIndex: 0, totalFiles: 2, status: "done", stage: null });
    expect(reloads).toEqual([]);
    await c.send("import://batch-progress", { batchId: "b", fileIndex: 1, totalFiles: 2, status: "processing", stage: "cleaning" });
    expect(reloads).toEqual([]);
    await c.send("import://batch-progress", { batchId: "b", fileIndex: 1, totalFiles: 2, status: "done", stage: null });
    // The batch that ended is named, so that it is not listed as left unfinished.
    expect(reloads).toEqual(["/lib/一 b"]);
    expect(c.chip("batch")).toBe("正在处理第 2 / 2 个文件");
    await act(async () => void (await vi.advanceTimersByTimeAsync(4100)));
    expect(c.chip("batch")).toBeNull();
  });

});
