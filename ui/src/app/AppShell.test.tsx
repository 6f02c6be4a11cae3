// @vitest-environment happy-dom
// The application shell in both of its worlds: a plain browser (the sample library, no back
// end) and the window shell (a mocked back end).
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createCatalogue } from "../i18n/catalogue";
import { AppShell } from "./AppShell";
import * as backend from "../shared/backend";
import { DEMO_QUESTIONS } from "./demo";
import { LanguageProvider } from "./language";
import { SessionProvider } from "./session";
import { ThemeProvider } from "../shared/themeProvider";
import { mount } from "../shared/testing";
import { ToastProvider, ToastStore } from "../shared/toasts";

vi.mock("../shared/backend", () => ({
  isShell: vi.fn(() => false),
  // Every command answers null but the folder tree, which is a tree with no folders.
  invokeCommand: vi.fn((name: string) => Promise.resolve(name === "folder_tree" ? { folders: [] } : null)),
  invokeQuiet: vi.fn(() => Promise.resolve(null)),
  listenAuthenticated: vi.fn(() => Promise.resolve(() => undefined)),
  scanLibrary: vi.fn(() => Promise.resolve({ count: 12 })),
  openDialog: vi.fn(() => Promise.resolve(null)),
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

async function mountApp() {
  const i18n = await createCatalogue("zh-CN", true);
  const m = await mount(
    <I18nextProvider i18n={i18n}>
      <LanguageProvider i18n={i18n}>
        <ThemeProvider>
          <ToastProvider store={new ToastStore()}>
            <SessionProvider>
              <AppShell />
            </SessionProvider>
          </ToastProvider>
        </ThemeProvider>
      </LanguageProvider>
    </I18nextProvider>,
  );
  // Let the start's promises settle.
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  return m;
}

function key(init: KeyboardEventInit, target: EventTarget = window) {
  return act(async () => void target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));
}

beforeEach(() => {
  localStorage.clear();
  vi.mocked(backend.isShell).mockReturnValue(false);
  vi.mocked(backend.scanLibrary).mockClear();
  vi.mocked(backend.invokeCommand).mockClear();
});
afterEach(() => {
  document.body.innerText = "";
});

describe("outside the window shell", () => {
  it("runs on the sample library, says so, and calls nothing", async () => {
    const m = await mountApp();
    expect(m.container.querySelector("h1")?.textContent).toBe("Kovrin");
    expect(m.container.querySelectorAll(".kv-questions li")).toHaveLength(DEMO_QUESTIONS.length);
    expect(m.container.textContent).toContain("浏览器演示模式");
    expect(backend.invokeCommand).not.toHaveBeenCalled();
    expect(backend.scanLibrary).not.toHaveBeenCalled();
    expect(performance.getEntriesByName("kv-ready").length).toBe(1);
    await m.unmount();
  });

  it("shortcuts switch the view and open panels; Escape closes the newest; typing is left alone", async () => {
    const m = await mountApp();
    const pressed = () => m.container.querySelector("[aria-pressed=true]")?.textContent;
    await key({ key: "2", ctrlKey: true });
    expect(localStorage.getItem("kv-view")).toBe('"card"');
    expect(pressed()).toBe("卡片视图");
    await key({ key: "2", ctrlKey: true, shiftKey: true });
    await key({ key: "4", ctrlKey: true, repeat: true });
    expect(localStorage.getItem("kv-view")).toBe('"card"');

    const search = m.container.querySelector("input[type=search]") as HTMLInputElement;
    await key({ key: "f", ctrlKey: true });
    expect(document.activeElement).toBe(search);
    await key({ key: "1", ctrlKey: true }, search);
    expect(localStorage.getItem("kv-view")).toBe('"card"');
    search.blur();

    await key({ key: "b", ctrlKey: true });
    expect(m.container.querySelector(".kv-panel h2")?.textContent).toBe("试题篮");
    await key({ key: ",", ctrlKey: true });
    // Signed out, the settings open on the appearance; its shortcuts tab lists the bindings.
    const dialog = () => m.container.querySelector(".kv-settings-dialog");
    expect(dialog()?.getAttribute("data-tab")).toBe("appearance");
    await act(async () => (m.container.querySelector(".kv-settings-nav [data-tab=shortcuts]") as HTMLElement).click());
    expect(dialog()?.querySelector(".kv-settings-pane")?.textContent).toContain("Ctrl+F");
    await key({ key: "Escape" });
    expect(dialog()).toBeNull();
    expect(m.container.querySelector(".kv-panel")).toBeNull();
    // Outside the window shell the dialog asks the back end nothing.
    expect(backend.invokeCommand).not.toHaveBeenCalled();

    // With nothing else open, Escape clears the selected question (the base layer).
    await act(async () => (m.container.querySelector(".kv-questions li") as HTMLElement).click());
    expect(m.container.querySelector("[aria-selected=true]")).not.toBeNull();
    await key({ key: "Escape" });
    expect(m.container.querySelector("[aria-selected=true]")).toBeNull();
    await m.unmount();
  });
});

describe("inside the window shell", () => {
  beforeEach(() => vi.mocked(backend.isShell).mockReturnValue(true));

  it("shows the start screen with no library", async () => {
    const m = await mountApp();
    expect(m.container.querySelector(".kv-start")).not.toBeNull();
    expect(m.container.textContent).toContain("打开一个题库文件夹");
    expect(backend.scanLibrary).not.toHaveBeenCalled();
    await m.unmount();
  });

  it("opens the library of the old key once, removes the key and shows the main layout", async () => {
    localStorage.setItem("kv-libpath", JSON.stringify("/home/t/题库"));
    const m = await mountApp();
    expect(backend.scanLibrary).toHaveBeenCalledTimes(1);
    expect(backend.scanLibrary).toHaveBeenCalledWith("/home/t/题库");
    expect(localStorage.getItem("kv-libpath")).toBeNull();
    expect(localStorage.getItem("kv-libpath-history")).toBe(JSON.stringify(["/home/t/题库"]));
    expect(m.container.querySelector(".kv-main")).not.toBeNull();
    expect(m.container.textContent).not.toContain("浏览器演示模式");
    // The update provider checks once the main layout shows.
    expect(backend.checkUpdate).toHaveBeenCalledTimes(1);
    await m.unmount();
  });

  it("a failed opening shows its detail on the start screen as text", async () => {
    localStorage.setItem("kv-libpath-history", JSON.stringify(["/x"]));
    vi.mocked(backend.scanLibrary).mockRejectedValueOnce({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "<b>无法读取</b> /x" });
    const m = await mountApp();
    const error = m.container.querySelector(".kv-start-error");
    expect(error?.textContent).toBe("<b>无法读取</b> /x");
    expect(error?.querySelector("b")).toBeNull();
    await m.unmount();
  });
});
