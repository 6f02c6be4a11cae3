// @vitest-environment happy-dom
// The media and privacy tabs against a scripted back end: what each control calls, in which
// order, and what the tab then shows.
import { act, type ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createCatalogue } from "../../i18n/catalogue";
import type { MediaIntegrityReport } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { mount } from "../../shared/testing";
import { ToastArea, ToastProvider, ToastStore } from "../../shared/toasts";
import { MediaTab } from "./MediaTab";
import { PrivacyTab } from "./PrivacyTab";

afterEach(() => {
  document.body.innerText = "";
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const click = async (root: HTMLElement, selector: string) => {
  await act(async () => (root.querySelector(selector) as HTMLElement).click());
  await settle();
};

async function render(node: ReactNode) {
  const i18n = await createCatalogue("zh-CN", true);
  const toasts = new ToastStore();
  const m = await mount(
    <I18nextProvider i18n={i18n}>
      <ToastProvider store={toasts}>
        {node}
        <ToastArea />
      </ToastProvider>
    </I18nextProvider>,
  );
  await settle();
  return { ...m, toasts: () => toasts.list().map((t) => [t.level, t.text]) };
}

describe("MediaTab", () => {
  it("starts and stops LAN sharing and shows the running server's address and token", async () => {
    let running = false;
    const script = vi.fn();
    const back = new FakeBackend(
      {
        media_server_status: () => (running ? { addr: "192.168.1.5:8800", token: "m-tok" } : null),
        start_media_server: () => ((running = true), { addr: "192.168.1.5:8800", token: "m-tok" }),
        stop_media_server: () => ((running = false), null),
      },
      { before: script },
    );
    const m = await render(<MediaTab invoke={back.invoke} libPath="/lib" />);
    expect(m.container.querySelector(".kv-media-addr")).toBeNull();
    await click(m.container, ".kv-media-lan-toggle");
    expect(script).toHaveBeenCalledWith("start_media_server", { library: "/lib" });
    expect(m.container.querySelector(".kv-media-addr")?.textContent).toBe("192.168.1.5:8800");
    expect(m.container.querySelector(".kv-media-token")?.textContent).toBe("m-tok");
    await click(m.container, ".kv-media-lan-toggle");
    expect(running).toBe(false);
    expect(m.container.querySelector(".kv-media-addr")).toBeNull();
    expect(m.toasts()).toContainEqual(["success", "局域网共享已停止"]);
    await m.unmount();
  });

  it("reports the integrity scan's counts with a warning, and a clean library as such", async () => {
    let report: MediaIntegrityReport = { broken: 2, invalid: 0, orphan: 1, brokenExamples: ["a.png", "b.png"], invalidExamples: [], orphanExamples: ["c.png"] };
    const script = vi.fn();
    const back = new FakeBackend({ scan_media_integrity: () => report, media_server_status: () => null }, { before: script });
    const m = await render(<MediaTab invoke={back.invoke} libPath="/lib" />);
    await click(m.container, ".kv-media-scan");
    expect(script).toHaveBeenCalledWith("scan_media_integrity", { library: "/lib" });
    const counts = [...m.container.querySelectorAll(".kv-media-integrity [data-kind]")].map((d) => [
      (d as HTMLElement).dataset.kind,
      d.querySelector(".kv-media-count")?.textContent,
      [...d.querySelectorAll("li")].map((l) => l.textContent),
    ]);
    expect(counts).toEqual([
      ["broken", "2", ["a.png", "b.png"]],
      ["invalid", "0", []],
      ["orphan", "1", ["c.png"]],
    ]);
    expect(m.toasts()).toContainEqual(["warning", "发现 3 个媒体问题"]);
    report = { broken: 0, invalid: 0, orphan: 0, brokenExamples: [], invalidExamples: [], orphanExamples: [] };
    await click(m.container, ".kv-media-scan");
    expect(m.toasts()).toContainEqual(["success", "媒体完整，未发现问题"]);
    await m.unmount();
  });
});

describe("PrivacyTab", () => {
  function privacyBackend() {
    const state = { telemetry: true };
    const script = vi.fn();
    const back = new FakeBackend(
      {
        telemetry_get_consent: () => state.telemetry,
        telemetry_set_consent: ({ value }) => {
          state.telemetry = value;
          return null;
        },
        telemetry_clear_cloud: () => ({ cloud_deleted: true, cloud_async: false, local_cleared: true, cloud_error: null }),
        crash_consent_state: () => ({ consentSet: false, consented: false, hasPendingCrash: false }),
        export_logs_bundle: ({ path }) => ({ entry_count: 12, file_count: 3, bytes: 100, out_path: path }),
        contribution_list: () => ({ contributions: [], activeCount: 0 }),
        interface_log_recent: () => [{ ts: 1, source: "mcp", identity: "", tool: "search", inputSummary: "", resultSummary: "", durationMs: 4, status: "ok" }],
      },
      { before: script },
    );
    return {
      get calls() {
        return back.names();
      },
      state,
      script,
      invoke: back.invoke,
    };
  }

  it("withdrawing usage telemetry asks first, then clears the cloud data before switching it off", async () => {
    const b = privacyBackend();
    const m = await render(<PrivacyTab invoke={b.invoke} libPath="/lib" saveDialog={async () => null} />);
    const box = () => m.container.querySelector(".kv-telemetry-consent") as HTMLInputElement;
    expect(box().checked).toBe(true);
    await click(m.container, ".kv-telemetry-consent");
    // Cancelled: nothing sent, still on.
    await act(async () => ([...m.container.querySelectorAll(".kv-privacy-revoke button")][0] as HTMLElement).click());
    expect(b.calls).not.toContain("telemetry_clear_cloud");
    expect(b.state.telemetry).toBe(true);
    expect(box().checked).toBe(true);

    await click(m.container, ".kv-telemetry-consent");
    await click(m.container, ".kv-privacy-revoke-confirm");
    expect(b.calls.filter((c) => c === "telemetry_clear_cloud" || c === "telemetry_set_consent")).toEqual(["telemetry_clear_cloud", "telemetry_set_consent"]);
    expect(b.state.telemetry).toBe(false);
    expect(box().checked).toBe(false);
    expect(m.toasts()).toContainEqual(["success", "云端数据已清除"]);
    await m.unmount();
  });

  it("exports the logs to the place chosen, and nothing when the choice is cancelled", async () => {
    const b = privacyBackend();
    const choose = vi.fn(async () => null as string | null);
    const m = await render(<PrivacyTab invoke={b.invoke} libPath="/lib" saveDialog={choose} />);
    await click(m.container, ".kv-log-export");
    await click(m.container, ".kv-log-export-confirm");
    expect(choose).toHaveBeenCalledTimes(1);
    expect(b.calls).not.toContain("export_logs_bundle");
    choose.mockResolvedValueOnce("/home/t/logs.zip");
    await click(m.container, ".kv-log-export");
    await click(m.container, ".kv-log-export-confirm");
    expect(b.script).toHaveBeenCalledWith("export_logs_bundle", { path: "/home/t/logs.zip" });
    expect(m.toasts()).toContainEqual(["success", "已导出日志：12 条日志，3 个文件（已脱敏）"]);
    await m.unmount();
  });

  it("lists the library's interface calls", async () => {
    const b = privacyBackend();
    const m = await render(<PrivacyTab invoke={b.invoke} libPath="/lib" saveDialog={async () => null} />);
    await click(m.container, ".kv-interface-log-view");
    expect(b.script).toHaveBeenCalledWith("interface_log_recent", { libPath: "/lib", limit: 50 });
    expect([...m.container.querySelectorAll(".kv-interface-log-tool")].map((e) => e.textContent)).toEqual(["search"]);
    await m.unmount();
  });
});

describe("NotificationsTab", () => {
  it("switches notifications on only with the system's permission, and stores the scenes", async () => {
    const { NotificationsTab } = await import("./NotificationsTab");
    localStorage.setItem("kovrin.notifications", JSON.stringify({ enabled: false, scenes: { import: true, ai: true, updates: true } }));
    let answer: "granted" | "denied" = "denied";
    const facility = async () => ({ isPermissionGranted: async () => false, requestPermission: async () => answer, sendNotification: () => undefined });
    const m = await render(<NotificationsTab facility={facility} />);
    const box = () => m.container.querySelector(".kv-notifications-enabled") as HTMLInputElement;
    await click(m.container, ".kv-notifications-enabled");
    expect(box().checked).toBe(false);
    expect(JSON.parse(localStorage.getItem("kovrin.notifications")!).enabled).toBe(false);
    expect(m.toasts()).toContainEqual(["warning", "系统拒绝了通知权限"]);
    answer = "granted";
    await click(m.container, ".kv-notifications-enabled");
    expect(box().checked).toBe(true);
    await click(m.container, "input[name=kv-notification-scene][value=ai]");
    expect(JSON.parse(localStorage.getItem("kovrin.notifications")!)).toEqual({ enabled: true, scenes: { import: true, ai: false, updates: true } });
    await m.unmount();
    localStorage.clear();
  });
});
