import { describe, expect, it, vi } from "vitest";
import type { ScanReport } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { settle } from "../../ipc/testing/fakeShell";
import { AccountController, AdvancedController, RenderEngineController, SettingsDialogController } from "./dialogControllers";

const ioError = (detail: string) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail, context: null });
const texts = () => {
  const toasts: string[] = [];
  return { toasts, toast: (x: { level: string; text: string }) => void toasts.push(`${x.level} ${x.text}`), t: (k: string, v?: Record<string, unknown>) => (v ? `${k} ${JSON.stringify(v)}` : k) };
};

describe("the settings dialog's controllers", () => {
  it("outside the window shell nothing is called and nothing changes", async () => {
    const x = texts();
    const dialog = new SettingsDialogController({ invoke: null, ...x }, "appearance");
    await dialog.load();
    await dialog.setDevMode(true);
    const engine = new RenderEngineController({ invoke: null, ...x });
    await engine.load();
    await engine.choose("xelatex");
    const advanced = new AdvancedController({ invoke: null, libPath: "/lib", ...x });
    await advanced.run("rebuild");
    expect([dialog.state().devMode, engine.state().engine, advanced.state().busy]).toEqual([false, null, null]);
    expect(x.toasts).toEqual([]);
  });

  it("a refused developer mode stays as it was and says why", async () => {
    const x = texts();
    const back = new FakeBackend({ dev_mode_get: () => ({ enabled: true }), dev_mode_set: () => Promise.reject(ioError("设置文件只读")) });
    const dialog = new SettingsDialogController({ invoke: back.invoke, ...x }, "advanced");
    await dialog.load();
    await dialog.setDevMode(false);
    expect(dialog.state()).toEqual({ devMode: true, requested: "advanced" });
    expect(x.toasts).toEqual(['error settings:advanced.devMode.saveFailed {"error":"设置文件只读"}']);
  });

  it.each([
    ["a picture", "data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    ["an address that is no picture", "https://example.org/a.png", null],
    ["none", null, null],
  ])("the account shows %s as the user's picture", async (_name, answer, shown) => {
    const back = new FakeBackend({ auth_get_avatar: () => answer });
    const account = new AccountController({ invoke: back.invoke, ...texts() });
    await account.loadAvatar(true);
    expect(account.state().avatar).toBe(shown);
  });

  it("a signed-out account asks for no picture, and a picture of the session before is dropped", async () => {
    let answer!: (url: string) => void;
    const back = new FakeBackend({ auth_get_avatar: () => new Promise<string>((r) => (answer = r)) });
    const account = new AccountController({ invoke: back.invoke, ...texts() });
    const first = account.loadAvatar(true);
    await settle();
    void account.loadAvatar(false);
    answer("data:image/png;base64,OLD");
    await first;
    expect(account.state().avatar).toBeNull();
    expect(back.names()).toEqual(["auth_get_avatar"]);
  });

  it.each([
    ["an engine it does not know", () => ({ engine: "pdflatex" }), "typst", []],
    ["XeLaTeX", () => ({ engine: "xelatex" }), "xelatex", []],
    ["a failed read", () => Promise.reject(ioError("坏了")), "typst", ['error settings:renderEngine.saveFailed {"error":"坏了"}']],
  ])("the appearance shows %s as stored", async (_name, answer, shown, toasts) => {
    const x = texts();
    const engine = new RenderEngineController({ invoke: new FakeBackend({ render_settings_get: answer }).invoke, ...x });
    await engine.load();
    expect(engine.state().engine).toBe(shown);
    expect(x.toasts).toEqual(toasts);
  });

  it("a rebuild tells the count with the skipped and duplicate files, and hands the report on", async () => {
    const x = texts();
    const report: ScanReport = { count: 12, skipped: 2, duplicateId: 1, invalidUtf8Files: [] };
    const onRebuilt = vi.fn();
    const advanced = new AdvancedController({ invoke: new FakeBackend({ rebuild_index: () => report }).invoke, libPath: "/lib", onRebuilt, ...x });
    const busy: (string | null)[] = [];
    advanced.subscribe(() => busy.push(advanced.state().busy));
    await advanced.run("rebuild");
    expect(busy).toEqual(["rebuild", null]);
    expect(x.toasts).toEqual(['success library:advancedPanel.rebuildDone {"count":12}，library:advancedPanel.rebuildSkipNote {"count":2}，library:advancedPanel.rebuildDupNote {"count":1}']);
    expect(onRebuilt).toHaveBeenCalledWith(report);
  });
});
