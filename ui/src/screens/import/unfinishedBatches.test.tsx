// @vitest-environment happy-dom
// The unfinished batches of a library: listing on open and on a reload signal, late replies of
// another library dropped, one recovery check at a time with the batch id checked, the recovery
// dialog's lists, and "知道了" dismissing every listed batch.
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it } from "vitest";
import type { ImportBatch, ImportBatchRecoveryPreview } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { mount } from "../../shared/testing";
import { ToastProvider, ToastStore } from "../../shared/toasts";
import { createCatalogue } from "../../i18n/catalogue";
import { UnfinishedBatchBanner } from "./UnfinishedBatchBanner";
import { reloadUnfinishedBatches, UnfinishedBatches, type Failure } from "./unfinishedBatches";

const batch = (batchId: string, sourceType = "ocr", status = "processing"): ImportBatch => ({ batchId, sourceType, totalFiles: 3, status, createdAt: 1700000000, updatedAt: 1700000001, dismissedAt: null });
const PREVIEW: ImportBatchRecoveryPreview = {
  batchId: "b1",
  requiresExplicitStart: true,
  recoverablePaths: ["/scans/p2.pdf"],
  skippedFiles: [
    { path: "/scans/p1.png", reason: "同一原始文件已完成，避免重复调用 OCR 或 AI" },
    { path: "/scans/gone.jpg", reason: "原始文件不存在或不可访问：No such file or directory" },
  ],
};

// A back end whose replies the test releases one by one.
function heldBackend() {
  const held: { name: string; args: { libPath: string; batchId?: string }; resolve: (v: ImportBatch[] | ImportBatchRecoveryPreview) => void; reject: (e: unknown) => void }[] = [];
  const hold =
    <T extends ImportBatch[] | ImportBatchRecoveryPreview>(name: string) =>
    (args: { libPath: string; batchId?: string }) =>
      new Promise<T>((resolve, reject) => {
        held.push({ name, args, resolve: resolve as (v: ImportBatch[] | ImportBatchRecoveryPreview) => void, reject });
      });
  const back = new FakeBackend({
    import_batch_list_unfinished: hold<ImportBatch[]>("import_batch_list_unfinished"),
    import_batch_recovery_preview: hold<ImportBatchRecoveryPreview>("import_batch_recovery_preview"),
  });
  return { held, invoke: back.invoke };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("UnfinishedBatches", () => {
  it("drops a listing that comes back after the library changed", async () => {
    const b = heldBackend();
    const failures: Failure[] = [];
    const model = new UnfinishedBatches(b.invoke, (f) => failures.push(f));
    void model.open("/a");
    void model.open("/x");
    void model.open("/b");
    expect(b.held.map((h) => h.args.libPath)).toEqual(["/a", "/x", "/b"]);
    b.held[2].resolve([batch("b-of-b")]);
    await tick();
    b.held[0].resolve([batch("b-of-a")]);
    b.held[1].reject("late failure");
    await tick();
    expect(model.get().batches.map((x) => x.batchId)).toEqual(["b-of-b"]);
    expect(failures).toEqual([]);
    model.dispose();
  });

  it("lists again on the reload signal of its own library only", async () => {
    const back = new FakeBackend({ import_batch_list_unfinished: () => [batch("b1")] });
    const model = new UnfinishedBatches(back.invoke, () => undefined);
    await model.open("/a");
    reloadUnfinishedBatches("/other");
    expect(back.calls).toHaveLength(1);
    reloadUnfinishedBatches("/a");
    await tick();
    expect(back.calls).toHaveLength(2);
    model.dispose();
    reloadUnfinishedBatches("/a");
    expect(back.calls).toHaveLength(2);
  });

  it("leaves out a batch that ended in this window, whose outcome was told as it ended", async () => {
    const back = new FakeBackend({ import_batch_list_unfinished: () => [batch("b-earlier"), batch("b-here", "ocr", "completed_with_errors")] });
    const model = new UnfinishedBatches(back.invoke, () => undefined);
    await model.open("/a");
    expect(model.get().batches.map((b) => b.batchId)).toEqual(["b-earlier", "b-here"]);
    reloadUnfinishedBatches("/a", "b-here");
    await tick();
    expect(model.get().batches.map((b) => b.batchId)).toEqual(["b-earlier"]);
    // Not on opening the library again in this window either.
    await model.open("/a");
    expect(model.get().batches.map((b) => b.batchId)).toEqual(["b-earlier"]);
    model.dispose();
  });

  it("runs one recovery check at a time and refuses a reply for another batch", async () => {
    const b = heldBackend();
    const failures: Failure[] = [];
    const model = new UnfinishedBatches(b.invoke, (f) => failures.push(f));
    void model.open("/a");
    b.held[0].resolve([batch("b1"), batch("b2")]);
    await tick();
    void model.check("b1");
    void model.check("b2");
    expect(b.held.filter((h) => h.name === "import_batch_recovery_preview").map((h) => h.args)).toEqual([{ libPath: "/a", batchId: "b1" }]);
    expect(model.get().checking).toBe("b1");
    b.held[1].resolve({ ...PREVIEW, batchId: "b2" });
    await tick();
    expect(failures).toEqual([{ kind: "previewMismatch", asked: "b1", got: "b2" }]);
    expect(model.get()).toMatchObject({ preview: null, checking: null });
    void model.check("b1");
    b.held[2].resolve(PREVIEW);
    await tick();
    expect(model.get().preview?.recoverablePaths).toEqual(["/scans/p2.pdf"]);
    model.dispose();
  });

  it("a check that comes back after the library changed shows nothing", async () => {
    const b = heldBackend();
    const model = new UnfinishedBatches(b.invoke, () => undefined);
    void model.open("/a");
    b.held[0].resolve([batch("b1")]);
    await tick();
    void model.check("b1");
    void model.open("/b");
    b.held[1].resolve(PREVIEW);
    await tick();
    expect(model.get().preview).toBeNull();
    model.dispose();
  });

  it("dismisses every listed batch, then lists again", async () => {
    const dismissed: string[] = [];
    const back = new FakeBackend({
      import_batch_dismiss: ({ batchId }) => (dismissed.push(batchId), null),
      import_batch_list_unfinished: () => (dismissed.length ? [] : [batch("b1"), batch("w1", "web")]),
    });
    const model = new UnfinishedBatches(back.invoke, () => undefined);
    await model.open("/a");
    await model.dismissAll();
    expect(dismissed).toEqual(["b1", "w1"]);
    expect(back.names()).toEqual(["import_batch_list_unfinished", "import_batch_dismiss", "import_batch_dismiss", "import_batch_list_unfinished"]);
    expect(model.get().batches).toEqual([]);
    model.dispose();
  });
});

describe("the unfinished-batch banner", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  it.each([
    ["one stopped midway", [batch("w-1", "ocr", "completed_with_errors"), batch("w-2")], "上次有未完成的导入"],
    ["all ended with failed files", [batch("w-3", "ocr", "completed_with_errors")], "上次导入有文件未能导入"],
  ])("says what the listed batches left (%s)", async (_name, listed, words) => {
    const back = new FakeBackend({ import_batch_list_unfinished: () => listed });
    const i18n = await createCatalogue("zh-CN", true);
    const m = await mount(
      <I18nextProvider i18n={i18n}>
        <ToastProvider store={new ToastStore()}>
          <UnfinishedBatchBanner libPath="/lib" invoke={back.invoke} />
        </ToastProvider>
      </I18nextProvider>,
    );
    await act(tick);
    expect((m.container.querySelector(".kv-banner-unfinished > span") as HTMLElement).textContent).toBe(words);
    await m.unmount();
  });

  it("shows the message, the recovery dialog with usable and skipped files, and 知道了 dismisses all", async () => {
    let listed = [batch("b1"), batch("b2")];
    const back = new FakeBackend({
      import_batch_list_unfinished: () => listed,
      import_batch_recovery_preview: ({ batchId }) => ({ ...PREVIEW, batchId }),
      import_batch_dismiss: ({ batchId }) => {
        listed = listed.filter((b) => b.batchId !== batchId);
        return null;
      },
    });
    const i18n = await createCatalogue("zh-CN", true);
    const toasts = new ToastStore();
    const m = await mount(
      <I18nextProvider i18n={i18n}>
        <ToastProvider store={toasts}>
          <UnfinishedBatchBanner libPath="/lib" invoke={back.invoke} />
        </ToastProvider>
      </I18nextProvider>,
    );
    await act(tick);
    const q = (s: string) => m.container.querySelector(s) as HTMLElement | null;
    expect(q(".kv-banner-unfinished > span")?.textContent).toBe("上次有未完成的导入");
    expect(m.container.querySelectorAll(".kv-unfinished-check")).toHaveLength(2);
    await act(async () => void (m.container.querySelector('[data-batch="b2"]') as HTMLElement).click());
    await act(tick);
    expect(back.calls).toContainEqual(["import_batch_recovery_preview", { libPath: "/lib", batchId: "b2" }]);
    expect(q(".kv-recovery-note")?.textContent).toBe("这里只检查上次的原始文件：不会重新识别，也不会产生费用");
    expect(q(".kv-recovery-usable")?.textContent).toBe("/scans/p2.pdf");
    expect([...m.container.querySelectorAll(".kv-recovery-skipped li")].map((li) => [li.querySelector(".kv-recovery-path")?.textContent, li.querySelector(".kv-recovery-reason")?.textContent])).toEqual(
      PREVIEW.skippedFiles.map((f) => [f.path, f.reason]),
    );
    expect([...m.container.querySelectorAll(".kv-recovery-dialog h3")].map((h) => h.textContent)).toEqual(["可恢复 1 项", "跳过 2 项"]);
    await act(async () => void q(".kv-recovery-close")!.click());
    expect(q(".kv-recovery-dialog")).toBeNull();

    expect(q(".kv-unfinished-dismiss")?.textContent).toBe("知道了");
    await act(async () => void q(".kv-unfinished-dismiss")!.click());
    await act(tick);
    expect(back.callsOf("import_batch_dismiss")).toEqual([
      { libPath: "/lib", batchId: "b1" },
      { libPath: "/lib", batchId: "b2" },
    ]);
    expect(q(".kv-banner-unfinished")).toBeNull();
    expect(toasts.list()).toEqual([]);
    await m.unmount();
  });
});
