// @vitest-environment happy-dom
// The theme and session providers against a mocked back end inside the window shell.
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createCatalogue } from "../i18n/catalogue";
import * as backend from "../shared/backend";
import { LOGIN_TIMEOUT_MS, SessionProvider, useSession, type SessionContextValue } from "./session";
import { memoryStore, mount } from "../shared/testing";
import { ThemeProvider, useTheme, type ThemeContextValue } from "../shared/themeProvider";
import { ToastProvider, ToastStore } from "../shared/toasts";

vi.mock("../shared/backend", async (importOriginal) => {
  const real = await importOriginal<typeof import("../shared/backend")>();
  return {
    isShell: vi.fn(() => true),
    invokeCommand: vi.fn(() => Promise.resolve(null)),
    listenAuthenticated: vi.fn(() => Promise.resolve(() => undefined)),
    featureAbsent: vi.fn(real.featureAbsent),
  };
});

const invoke = vi.mocked(backend.invokeCommand);
const listen = vi.mocked(backend.listenAuthenticated);

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
  listen.mockReset();
  listen.mockResolvedValue(() => undefined);
  vi.mocked(backend.isShell).mockReturnValue(true);
});

describe("ThemeProvider", () => {
  let theme: ThemeContextValue;
  function Grab() {
    theme = useTheme();
    return null;
  }

  it("toggling twice sends window_sync_theme with true then false; the dark class follows", async () => {
    const store = memoryStore();
    const m = await mount(
      <ThemeProvider store={store}>
        <Grab />
      </ThemeProvider>,
    );
    const root = document.documentElement;
    expect(root.dataset.theme).toBe("light");
    await act(async () => theme.toggle());
    expect(root.classList.contains("dark")).toBe(true);
    expect(root.dataset.theme).toBe("dark");
    expect(store.data.get("kv-theme")).toBe('"dark"');
    await act(async () => theme.toggle());
    expect(root.classList.contains("dark")).toBe(false);
    const sent = invoke.mock.calls.filter(([name]) => name === "window_sync_theme").map(([, args]) => args);
    // The first value is sent too.
    expect(sent).toEqual([{ dark: false }, { dark: true }, { dark: false }]);
    await m.unmount();
  });

  it("a failing window_sync_theme still changes the page", async () => {
    invoke.mockRejectedValue(new Error("no material"));
    const m = await mount(
      <ThemeProvider store={memoryStore({ "kv-theme": '"dark"' })}>
        <Grab />
      </ThemeProvider>,
    );
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    await act(async () => theme.setTheme("light"));
    expect(document.documentElement.dataset.theme).toBe("light");
    await m.unmount();
  });

  it("outside the shell nothing is sent", async () => {
    vi.mocked(backend.isShell).mockReturnValue(false);
    const m = await mount(
      <ThemeProvider store={memoryStore()}>
        <Grab />
      </ThemeProvider>,
    );
    await act(async () => theme.toggle());
    expect(invoke).not.toHaveBeenCalled();
    await m.unmount();
  });
});

describe("SessionProvider", () => {
  let session: SessionContextValue;
  function Grab() {
    session = useSession();
    return null;
  }
  afterEach(() => vi.useRealTimers());

  async function mountSession() {
    const i18n = await createCatalogue("zh-CN", true);
    const toasts = new ToastStore();
    const m = await mount(
      <I18nextProvider i18n={i18n}>
        <ToastProvider store={toasts}>
          <SessionProvider>
            <Grab />
          </SessionProvider>
        </ToastProvider>
      </I18nextProvider>,
    );
    return { m, toasts };
  }

  it("reads the session at start", async () => {
    invoke.mockImplementation((name) => Promise.resolve(name === "auth_get_session" ? { userId: "u1" } : null));
    const { m } = await mountSession();
    expect(session.status).toBe("authed");
    expect(session.session).toEqual({ userId: "u1" });
    await m.unmount();
  });

  it("a failed read shows the toast and counts as logged out", async () => {
    invoke.mockRejectedValue({ kind: "command", code: "E-AUTH", messageKey: "errors.auth.x", detail: "钥匙串不可用" });
    const { m, toasts } = await mountSession();
    expect(session.status).toBe("unauthed");
    expect(toasts.list().map((t) => t.text)).toEqual(["读取登录状态失败：钥匙串不可用"]);
    await m.unmount();
  });

  it("a build without the session command counts as logged out, without a toast", async () => {
    invoke.mockRejectedValue("Command auth_get_session not found");
    const { m, toasts } = await mountSession();
    expect(session.status).toBe("unauthed");
    expect(toasts.list()).toEqual([]);
    expect(vi.mocked(backend.featureAbsent)).toHaveBeenCalledWith("auth_get_session", "Command auth_get_session not found");
    await m.unmount();
  });

  it("another command's absence is a failure of the read", async () => {
    invoke.mockRejectedValue("Command auth_logout not found");
    const { m, toasts } = await mountSession();
    expect(session.status).toBe("unauthed");
    expect(toasts.list().map((t) => t.text)).toEqual(["读取登录状态失败：Command auth_logout not found"]);
    await m.unmount();
  });

  it("a login result after the time limit changes nothing; only the first result counts", async () => {
    vi.useFakeTimers();
    let deliver: (p: unknown) => void = () => undefined;
    listen.mockImplementation((_e, h) => {
      deliver = h as (p: unknown) => void;
      return Promise.resolve(() => undefined);
    });
    const { m, toasts } = await mountSession();
    expect(session.status).toBe("unauthed");
    await act(async () => session.startLogin());
    expect(session.busy).toBe(true);
    await act(async () => void vi.advanceTimersByTime(LOGIN_TIMEOUT_MS));
    expect(session.busy).toBe(false);
    expect(toasts.list().at(-1)?.text).toBe("登录超时，请重试");
    await act(async () => deliver({ status: "success", session: { userId: "late" } }));
    expect(session.status).toBe("unauthed");
    expect(session.session).toBeNull();

    await act(async () => session.startLogin());
    await act(async () => deliver({ status: "failed", error: "denied" }));
    await act(async () => deliver({ status: "success", session: { userId: "second" } }));
    expect(session.status).toBe("unauthed");
    expect(toasts.list().at(-1)?.text).toBe("登录失败：denied");
    await m.unmount();
  });

  it("outside the shell the user is logged out and nothing is called", async () => {
    vi.mocked(backend.isShell).mockReturnValue(false);
    const { m } = await mountSession();
    expect(session.status).toBe("unauthed");
    expect(invoke).not.toHaveBeenCalled();
    expect(listen).not.toHaveBeenCalled();
    await m.unmount();
  });
});
