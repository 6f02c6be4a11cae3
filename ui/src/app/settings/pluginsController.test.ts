import { describe, expect, it } from "vitest";
import type { PluginSummary } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { PluginsController } from "./pluginsController";

const ioError = (detail: string) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail, context: null });
const plugin = (id: string): PluginSummary => ({ id, name: id, version: "1.0.0", author: "a", enabled: true, hasPanel: true, broken: null, declaredPermissions: [], authorizedPermissions: [] });

function make() {
  const state = { installed: [plugin("p1"), plugin("p2")], builtinDown: false };
  const back = new FakeBackend({
    plugin_list_builtin: () => (state.builtinDown ? Promise.reject(ioError("内置目录不可读")) : []),
    plugin_list: () => state.installed.map((p) => ({ ...p })),
    plugin_panel_entry_path: ({ pluginId }) => `plugin-panel://localhost/${pluginId}/ui/index.html`,
    plugin_uninstall: ({ pluginId }) => ((state.installed = state.installed.filter((p) => p.id !== pluginId)), null),
    plugin_panel_invoke: (args) => args,
  });
  const toasts: string[] = [];
  const c = new PluginsController({ invoke: back.invoke, libPath: "/lib", openDialog: async () => null, toast: (x) => toasts.push(x.text), t: (k, v) => (v ? `${k}|${String(v.error)}` : k) });
  return { c, back, state, toasts };
}

describe("PluginsController", () => {
  it("a list that cannot be read keeps what it showed, and the failure is told", async () => {
    const h = make();
    await h.c.open();
    h.state.builtinDown = true;
    h.state.installed = [plugin("p1")];
    await h.c.reload();
    expect(h.c.state().builtin).toEqual([]);
    expect(h.c.state().installed?.map((p) => p.id)).toEqual(["p1"]);
    expect(h.toasts).toEqual(["settings:plugin.toast.loadFailed|内置目录不可读"]);
  });

  it("keeps at most one panel open: another plug-in's replaces it, its own button closes it, and its removal does too", async () => {
    const h = make();
    await h.c.open();
    const [p1, p2] = h.c.state().installed!;
    await h.c.togglePanel(p1);
    expect(h.c.state().panel).toEqual({ id: "p1", url: "plugin-panel://localhost/p1/ui/index.html" });
    await h.c.togglePanel(p2);
    expect(h.c.state().panel?.id).toBe("p2");
    await h.c.togglePanel(p2);
    expect(h.c.state().panel).toBeNull();
    await h.c.togglePanel(p1);
    h.c.askUninstall(p1);
    await h.c.uninstall();
    expect(h.c.state()).toMatchObject({ panel: null, removing: null });
    expect(h.c.state().installed?.map((p) => p.id)).toEqual(["p2"]);
  });

  it("a panel's call goes out under the id of the plug-in whose frame made it", async () => {
    const h = make();
    await h.c.panelCall("p1", { pluginId: "p2", libPath: "/lib", method: "kv.get", params: { key: "k" } } as { libPath: string; method: string; params: unknown });
    expect(h.back.callsOf("plugin_panel_invoke")).toEqual([{ pluginId: "p1", libPath: "/lib", method: "kv.get", params: { key: "k" } }]);
  });
});
