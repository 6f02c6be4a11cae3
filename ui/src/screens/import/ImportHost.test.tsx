// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Invoke } from "../../ipc/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { candidateQuestion } from "../../ipc/testing/records";
import { ToastArea, ToastProvider, ToastStore } from "../../shared/toasts";
import { createCatalogue } from "../../i18n/catalogue";
import { DRAG_DROP_EVENT, resetEventAuth } from "../../ipc/events";
import { setShell } from "../../ipc/shell";
import { FakeShell } from "../../ipc/testing/fakeShell";
import { subscribeInbox } from "./inboxEvents";
import { useImportHost } from "./ImportHost";

const i18n = await createCatalogue("zh-CN", true);

function Host(props: { libPath: string; shell: boolean; invoke: Invoke }) {
  const host = useImportHost(props);
  return <>{host.overlay}</>;
}

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell();
  shell.on("event_nonce", () => "n");
  shell.onRaw("ai_get_settings", () => ({ settings: { consented: true, default_provider: { kind: "deep_seek" }, selected_model: "m" } }));
  shell.on("plugin:notification|is_permission_granted", () => true);
  shell.on("plugin:notification|notify", () => null);
  setShell(shell);
  resetEventAuth();
});
afterEach(() => {
  cleanup();
  setShell(undefined);
  resetEventAuth();
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

function setup(opts: { windows?: number; shell?: boolean } = {}) {
  const back = new FakeBackend({
    import_estimate_windows: () => [{ file: "a", window_count: opts.windows ?? 1, estimated_tokens: (opts.windows ?? 1) * 4000 }],
    import_word_extract: () => [candidateQuestion({ item_id: "w1", confidence: 0.9 })],
  });
  const calls = back.calls;
  const invoke = back.invoke;
  const toasts = new ToastStore();
  const inbox: string[] = [];
  const off = subscribeInbox((lib) => inbox.push(lib));
  const ui = (libPath: string) => (
    <I18nextProvider i18n={i18n}>
      <ToastProvider store={toasts}>
        <Host libPath={libPath} shell={opts.shell ?? true} invoke={invoke} />
        <ToastArea />
      </ToastProvider>
    </I18nextProvider>
  );
  const view = render(ui("/lib/一"));
  const drag = (type: string, paths: string[] = []) => act(async () => shell.emit(DRAG_DROP_EVENT, { type, paths, position: { x: 5, y: 5 } }));
  const q = (s: string) => view.container.querySelector(s) as HTMLElement | null;
  return { calls, toasts, inbox, off, view, ui, drag, q };
}

describe("the drop zone", () => {
  it("shows its hint while files are over the window and routes a drop", async () => {
    const h = setup();
    await settle();
    expect(h.q(".kv-drop-overlay")).toBeNull();
    await h.drag("enter", ["/d/卷.docx"]);
    expect(h.q(".kv-drop-overlay strong")?.textContent).toBe("拖入文件以导入题目");
    await h.drag("leave");
    expect(h.q(".kv-drop-overlay")).toBeNull();
    await h.drag("enter", ["/d/卷.docx"]);
    await h.drag("over", ["/d/卷.docx"]);
    await h.drag("drop", ["/d/卷.docx"]);
    expect(h.q(".kv-drop-overlay")).toBeNull();
    await settle();
    await settle();
    expect(h.calls.map(([name]) => name)).toEqual(["import_estimate_windows", "import_word_extract"]);
    expect(h.calls[1][1]).toMatchObject({ libPath: "/lib/一", path: "/d/卷.docx", aiProvider: { kind: "deep_seek" }, aiModel: "m" });
    expect(h.toasts.list().map((t) => t.text)).toEqual(["已暂存 1 道题目，请在收件箱审核"]);
    expect(h.inbox).toEqual(["/lib/一"]);
    expect(shell.callsOf("plugin:notification|notify").map((c) => c.args)).toEqual([{ options: { title: "导入完成", body: "已暂存 1 道题目，等待审核" } }]);
    h.off();
  });

  it("asks before many windows; declining stages nothing", async () => {
    const h = setup({ windows: 11 });
    await settle();
    await h.drag("drop", ["/d/卷.docx"]);
    await settle();
    expect(h.q(".kv-window-confirm .kv-window-estimate")?.textContent).toBe("预计 11 个 AI 窗口，约 44000 个 token");
    await act(async () => void fireEvent.click(h.q(".kv-window-cancel")!));
    await settle();
    expect(h.q(".kv-window-confirm")).toBeNull();
    expect(h.calls.map(([name]) => name)).toEqual(["import_estimate_windows"]);
    expect(h.inbox).toEqual([]);
    h.off();
  });

  it("a question still open when the library changes is answered no", async () => {
    const h = setup({ windows: 11 });
    await settle();
    await h.drag("drop", ["/d/卷.docx"]);
    await settle();
    expect(h.q(".kv-window-confirm")).not.toBeNull();
    h.view.rerender(h.ui("/lib/二"));
    await settle();
    expect(h.q(".kv-window-confirm")).toBeNull();
    expect(h.calls.map(([name]) => name)).toEqual(["import_estimate_windows"]);
    h.off();
  });

  it("in a plain browser a dropped file is not opened by the browser and the desktop program is named", async () => {
    shell.present = false;
    const h = setup({ shell: false });
    await settle();
    const drop = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(drop, "dataTransfer", { value: { types: ["Files"] } });
    await act(async () => void window.dispatchEvent(drop));
    expect(drop.defaultPrevented).toBe(true);
    expect(h.toasts.list().map((t) => t.text)).toEqual(["仅桌面端支持导入文件"]);
    // A drag inside the page (no files) is left to the page.
    const inner = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(inner, "dataTransfer", { value: { types: ["text/plain"] } });
    await act(async () => void window.dispatchEvent(inner));
    expect(inner.defaultPrevented).toBe(false);
    expect(h.calls).toEqual([]);
    h.off();
  });
});
