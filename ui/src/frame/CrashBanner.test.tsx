// @vitest-environment happy-dom
// An interface panic inside the workspace shows the crash banner instead of an empty window;
// back to start leaves the library for the start screen, and the frame renders again after.
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppShell } from "../app/AppShell";
import * as backend from "../shared/backend";
import { mount } from "../shared/testing";
import { ThemeProvider } from "../shared/themeProvider";
import { ToastProvider, ToastStore } from "../shared/toasts";
import { createCatalogue } from "../i18n/catalogue";

vi.hoisted(() => Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true }));

const panic = vi.hoisted(() => ({ message: null as string | null }));

vi.mock("../browser/ResultList", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../browser/ResultList")>()),
  ResultList: () => {
    if (panic.message !== null) throw new Error(panic.message);
    return <p className="kv-fake-list">list</p>;
  },
}));

vi.mock("../shared/backend", () => ({
  isShell: vi.fn(() => true),
  invokeCommand: vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    if (name === "list_libraries") return (args.paths as string[]).map((p) => ({ path: p, meta: { name: "高一数学" }, error: null }));
    if (name === "read_library") return { name: "高一数学" };
    if (name === "folder_tree") return { schema: "0.2", modificationTime: "t", folders: [] };
    if (name === "search") return [];
    if (name === "ensure_media_db" || name === "scan_media_integrity") return null;
    throw `Command ${name} not found`;
  }),
  invokeQuiet: vi.fn(() => Promise.resolve(null)),
  listenAuthenticated: vi.fn(() => Promise.resolve(() => undefined)),
  scanLibrary: vi.fn(() => Promise.resolve({ count: 3, skipped: 0, duplicateId: 0 })),
  openDialog: vi.fn(() => Promise.resolve(null)),
  confirmDialog: vi.fn(() => Promise.resolve(true)),
  appVersion: vi.fn(() => Promise.resolve("0.7.0")),
  checkUpdate: vi.fn(() => Promise.resolve(null)),
  relaunch: vi.fn(() => Promise.resolve()),
  notifications: vi.fn(() =>
    Promise.resolve({ isPermissionGranted: async () => true, requestPermission: async () => "granted", sendNotification: () => undefined }),
  ),
  openNotificationSettings: vi.fn(() => Promise.resolve()),
  captureTelemetry: vi.fn(),
  setTelemetryClientReady: vi.fn(),
}));

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

async function mountApp() {
  const i18n = await createCatalogue("zh-CN", true);
  const m = await mount(
    <I18nextProvider i18n={i18n}>
      <ThemeProvider>
        <ToastProvider store={new ToastStore()}>
          <AppShell />
        </ToastProvider>
      </ThemeProvider>
    </I18nextProvider>,
  );
  await settle();
  return m;
}

const click = (el: Element | null) => act(async () => void (el as HTMLElement).click());

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("kv-libpath-history", JSON.stringify(["/lib"]));
  panic.message = null;
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  document.body.innerText = "";
  vi.mocked(console.error).mockRestore();
});

describe("the crash banner", () => {
  it("replaces a workspace that threw, with the message as text, the version and its two actions", async () => {
    panic.message = "<img src=x onerror=alert(1)>";
    const m = await mountApp();
    const banner = m.container.querySelector(".kv-banner-crash");
    expect(banner).not.toBeNull();
    expect(banner!.querySelector("strong")!.textContent).toBe("程序发生了一个未预期的错误");
    expect(banner!.querySelector(".kv-crash-message")!.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(banner!.querySelector("img")).toBeNull();
    expect(banner!.querySelector(".kv-crash-meta")!.textContent).toBe("版本 0.7.0");
    expect([...banner!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["重新加载", "返回首页"]);
    expect(m.container.querySelector(".kv-workspace")).toBeNull();
  });

  it("back to start shows the start screen; opening the library again renders the workspace", async () => {
    panic.message = "boom";
    const m = await mountApp();
    panic.message = null;
    await click(m.container.querySelector(".kv-crash-back"));
    await settle();
    expect(m.container.querySelector(".kv-banner-crash")).toBeNull();
    expect(m.container.querySelector(".kv-start")).not.toBeNull();
    vi.mocked(backend.openDialog).mockResolvedValueOnce("/lib");
    await click(m.container.querySelector(".kv-start-open"));
    await settle();
    expect(m.container.querySelector(".kv-workspace")).not.toBeNull();
    expect(m.container.querySelector(".kv-fake-list")).not.toBeNull();
  });

  it("a workspace that renders shows no banner", async () => {
    const m = await mountApp();
    expect(m.container.querySelector(".kv-banner-crash")).toBeNull();
    expect(m.container.querySelector(".kv-fake-list")).not.toBeNull();
  });
});
