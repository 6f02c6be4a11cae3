// @vitest-environment happy-dom
// The plug-in tab's own decisions and its flows against a scripted back end.
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createCatalogue } from "../../i18n/catalogue";
import type { PluginSummary } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { mount } from "../../shared/testing";
import { ToastProvider, ToastStore } from "../../shared/toasts";
import { builtinAction, compareVersions, hookTextKey, offersPanel, permissionTextKey, riskKey } from "./plugins";
import { PluginsTab } from "./PluginsTab";

afterEach(() => {
  document.body.innerText = "";
});

describe("plug-in decisions", () => {
  it.each([
    ["1.10.0", "1.9.9", 1],
    ["1.2", "1.2.0", 0],
    ["2.0.0", "10.0.0", -1],
    ["1.0.1", "1.0.0", 1],
  ])("compares %s with %s as %i", (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
  });

  it.each([
    [{ version: "1.2.0", installed: false, installedVersion: null }, "install"],
    [{ version: "1.2.0", installed: true, installedVersion: "1.1.9" }, "update"],
    [{ version: "1.2.0", installed: true, installedVersion: "1.2.0" }, "installed"],
    [{ version: "1.9.0", installed: true, installedVersion: "1.10.0" }, "installed"],
  ] as const)("the built-in button for %j is %s", (entry, want) => {
    expect(builtinAction(entry)).toBe(want);
  });

  it("marks network and question writes as high risk and offers a panel only when it can open", () => {
    expect(riskKey("net.fetch")).toBe("settings:plugin.netFetchHighRisk");
    expect(riskKey("question.write")).toBe("settings:plugin.questionWriteHighRisk");
    expect(riskKey("kv.readwrite")).toBeNull();
    expect(offersPanel({ hasPanel: true, enabled: true, broken: null })).toBe(true);
    expect(offersPanel({ hasPanel: true, enabled: false, broken: null })).toBe(false);
    expect(offersPanel({ hasPanel: true, enabled: true, broken: "坏了" })).toBe(false);
    expect(offersPanel({ hasPanel: false, enabled: true, broken: null })).toBe(false);
  });
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

function pluginBackend() {
  const installed = new Map<string, PluginSummary>();
  const install = (id: string, authorizedPermissions: string[]): PluginSummary => {
    const p = { id, name: id, version: id === "b1" ? "2.0.0" : "1.0.0", author: "a", enabled: true, hasPanel: id === "hello", broken: null, declaredPermissions: authorizedPermissions, authorizedPermissions };
    installed.set(id, p);
    return p;
  };
  const script = vi.fn();
  const back = new FakeBackend(
    {
      plugin_list_builtin: () => [{ id: "b1", name: "内置一", version: "2.0.0", author: "K", description: "d", permissions: ["kv.readwrite"], hasPanel: false, installed: installed.has("b1"), installedVersion: installed.get("b1")?.version ?? null }],
      plugin_list: () => [...installed.values()],
      plugin_preview_manifest: () => ({ id: "hello", name: "你好", version: "1.0.0", minAppVersion: "0.7.0", author: "测试组", description: "把题干转为大写", backend: { wasm: "backend.wasm", hooks: ["question.beforeSave", "later.hook"] }, permissions: ["kv.readwrite", "net.fetch"] }),
      plugin_install_from_dir: ({ authorizedPermissions }) => install("hello", authorizedPermissions),
      plugin_install_builtin: ({ id, authorizedPermissions }) => install(id, authorizedPermissions),
      plugin_disable: ({ pluginId }) => {
        installed.get(pluginId)!.enabled = false;
        return null;
      },
      plugin_enable: ({ pluginId }) => {
        installed.get(pluginId)!.enabled = true;
        return null;
      },
      plugin_uninstall: ({ pluginId }) => {
        installed.delete(pluginId);
        return null;
      },
      plugin_panel_entry_path: ({ pluginId }) => `plugin-panel://localhost/${pluginId}/ui/index.html`,
    },
    { before: script },
  );
  return { installed, script, invoke: back.invoke };
}

async function render(b: ReturnType<typeof pluginBackend>, pick: string | null = "/home/t/hello") {
  const i18n = await createCatalogue("zh-CN", true);
  const m = await mount(
    <I18nextProvider i18n={i18n}>
      <ToastProvider store={new ToastStore()}>
        <PluginsTab invoke={b.invoke} libPath="/lib" openDialog={async () => pick} />
      </ToastProvider>
    </I18nextProvider>,
  );
  await settle();
  const click = async (selector: string) => {
    await act(async () => (m.container.querySelector(selector) as HTMLElement).click());
    await settle();
  };
  return { ...m, click };
}

describe("PluginsTab", () => {
  it("installs from a folder only after the permissions are confirmed, authorising what was shown", async () => {
    const b = pluginBackend();
    const m = await render(b);
    await m.click(".kv-plugin-from-folder");
    expect(b.script).toHaveBeenCalledWith("plugin_preview_manifest", { sourceDir: "/home/t/hello" });
    const dialog = m.container.querySelector(".kv-plugin-confirm") as HTMLElement;
    // Each permission and hook in words, never its raw name; the plug-in's own description.
    expect([...dialog.querySelectorAll(".kv-plugin-confirm-permissions li")].map((l) => l.textContent)).toEqual([
      "在插件自己的存储区中保存和读取数据",
      "访问网络（向任意地址发出 HTTP/HTTPS 请求） 高风险：可访问网络",
    ]);
    expect([...dialog.querySelectorAll(".kv-plugin-confirm-hooks li")].map((l) => l.textContent)).toEqual([
      "保存题目前，可改写题目内容",
      "later.hook（程序不会调用）",
    ]);
    expect(dialog.querySelector(".kv-plugin-description")?.textContent).toBe("说明：把题干转为大写");
    expect(dialog.textContent).not.toMatch(/kv\.readwrite|net\.fetch|question\.beforeSave/);
    expect(dialog.querySelector(".kv-plugin-source")?.textContent).toBe("安装来源：/home/t/hello");
    expect(b.script).not.toHaveBeenCalledWith("plugin_install_from_dir", expect.anything());
    await m.click(".kv-plugin-approve");
    expect(b.script).toHaveBeenCalledWith("plugin_install_from_dir", { sourceDir: "/home/t/hello", authorizedPermissions: ["kv.readwrite", "net.fetch"] });
    expect(m.container.querySelector(".kv-plugins-installed [data-plugin=hello]")?.getAttribute("data-enabled")).toBe("true");
    await m.unmount();
  });

  it("names the built-in source, and marks the built-in entry installed afterwards", async () => {
    const b = pluginBackend();
    const m = await render(b);
    expect(m.container.querySelector(".kv-plugins-builtin [data-plugin=b1]")?.getAttribute("data-action")).toBe("install");
    await m.click(".kv-plugin-builtin-install");
    expect(m.container.querySelector(".kv-plugin-source")?.textContent).toBe("安装来源：内置插件");
    expect(m.container.querySelector(".kv-plugin-description")?.textContent).toBe("说明：d");
    expect(m.container.querySelector(".kv-plugin-confirm-hooks")).toBeNull();
    await m.click(".kv-plugin-approve");
    expect(b.script).toHaveBeenCalledWith("plugin_install_builtin", { id: "b1", authorizedPermissions: ["kv.readwrite"] });
    const entry = m.container.querySelector(".kv-plugins-builtin [data-plugin=b1]");
    expect(entry?.getAttribute("data-action")).toBe("installed");
    expect((entry?.querySelector("button") as HTMLButtonElement).disabled).toBe(true);
    await m.unmount();
  });

  it("disabling a plug-in while its panel is open closes the panel", async () => {
    const b = pluginBackend();
    const m = await render(b);
    await m.click(".kv-plugin-from-folder");
    await m.click(".kv-plugin-approve");
    await m.click(".kv-plugin-open-panel");
    const frame = m.container.querySelector("iframe.kv-plugin-panel") as HTMLIFrameElement;
    expect(frame.getAttribute("src")).toBe("plugin-panel://localhost/hello/ui/index.html");
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    await m.click(".kv-plugin-enabled");
    expect(b.installed.get("hello")?.enabled).toBe(false);
    expect(m.container.querySelector("iframe.kv-plugin-panel")).toBeNull();
    expect(m.container.querySelector(".kv-plugin-open-panel")).toBeNull();
    await m.unmount();
  });

  it("uninstalls only after its confirmation", async () => {
    const b = pluginBackend();
    const m = await render(b);
    await m.click(".kv-plugin-from-folder");
    await m.click(".kv-plugin-approve");
    await m.click(".kv-plugin-uninstall");
    expect(m.container.querySelector(".kv-plugin-uninstall-confirm")?.textContent).toContain("插件及其键值存储与日志文件将被永久删除");
    expect(b.installed.has("hello")).toBe(true);
    await m.click(".kv-plugin-uninstall-yes");
    expect(b.installed.has("hello")).toBe(false);
    expect(m.container.querySelector(".kv-plugins-installed [data-plugin=hello]")).toBeNull();
    await m.unmount();
  });
});

describe("permission and hook words", () => {
  it.each([
    ["question.read", "settings:plugin.permissionText.questionRead"],
    ["question.write", "settings:plugin.permissionText.questionWrite"],
    ["kv.readwrite", "settings:plugin.permissionText.kvReadwrite"],
    ["net.fetch", "settings:plugin.permissionText.netFetch"],
    ["Question.write", null],
    ["", null],
  ])("the permission %j reads as %s", (perm, want) => {
    expect(permissionTextKey(perm)).toBe(want);
  });

  it.each([
    ["import.afterParse", "settings:plugin.hookText.importAfterParse"],
    ["question.beforeSave", "settings:plugin.hookText.questionBeforeSave"],
    ["export.beforeRender", "settings:plugin.hookText.exportBeforeRender"],
    ["question.BeforeSave", null],
  ])("the hook %j reads as %s", (hook, want) => {
    expect(hookTextKey(hook)).toBe(want);
  });
});
