// The plug-in tab's state and calls: the built-in and the installed plug-ins, the permission
// confirmation before every installation (from the built-in list or a folder), the switch, the
// removal after its confirmation, and at most one open panel. Every change reads both lists again.
//
//   const p = new PluginsController({ invoke, libPath, openDialog, toast, t });
//   await p.open();                  // state().builtin, state().installed
//   p.askInstall(builtin);           // state().pending: the confirmation
//   await p.approveInstall();
import type { Invoke } from "../../ipc/commands";
import type { BuiltinPluginSummary, PluginSummary } from "../../ipc/generated/commands";
import type { OpenDialogOptions } from "../../shared/backend";
import { Controller, type Toast, type Translate } from "../../shared/controller";
import type { PendingInstall } from "./plugins";

export interface PluginsState {
  builtin: BuiltinPluginSummary[] | null;
  installed: PluginSummary[] | null;
  /** The installation waiting for the user's consent. */
  pending: PendingInstall | null;
  /** The plug-in whose removal waits for its confirmation. */
  removing: PluginSummary | null;
  /** The open panel: its plug-in and the page's address. */
  panel: { id: string; url: string } | null;
}

export interface PluginsDeps {
  invoke: Invoke;
  libPath: string;
  openDialog: (options: OpenDialogOptions) => Promise<string | string[] | null>;
  toast: Toast;
  t: Translate;
}

export class PluginsController extends Controller<PluginsState, PluginsDeps> {
  constructor(deps: PluginsDeps) {
    super({ builtin: null, installed: null, pending: null, removing: null, panel: null }, deps);
  }

  /** The tab shown (again, or for another library): no panel open, both lists read. */
  open(): Promise<void> {
    this.set({ panel: null });
    return this.reload();
  }

  /** Both lists; a list that cannot be read keeps what it showed, and the first failure is told. */
  async reload(): Promise<void> {
    const { invoke, libPath } = this.d;
    const [b, i] = await Promise.allSettled([invoke("plugin_list_builtin"), invoke("plugin_list", { libPath })]);
    if (b.status === "fulfilled") this.set({ builtin: b.value });
    if (i.status === "fulfilled") this.set({ installed: i.value });
    const failed = [b, i].find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
    if (failed) this.fail("settings:plugin.toast.loadFailed", failed.reason);
  }

  /** Asks the consent to install a built-in plug-in with the permissions it declares. */
  askInstall(b: BuiltinPluginSummary): void {
    this.set({ pending: { from: "builtin", id: b.id, name: b.name, description: b.description, permissions: b.permissions, hooks: [] } });
  }

  /** A folder the user picks is read as a plug-in, whose installation then waits for the consent. */
  async installFromFolder(): Promise<void> {
    const { invoke, openDialog, t } = this.d;
    let dir: string | null;
    try {
      const picked = await openDialog({ directory: true, multiple: false, title: t("settings:plugin.installFromFolder") });
      dir = Array.isArray(picked) ? (picked[0] ?? null) : picked;
    } catch (error) {
      this.fail("settings:plugin.toast.pickFolderFailed", error);
      return;
    }
    if (!dir) return;
    try {
      const m = await invoke("plugin_preview_manifest", { sourceDir: dir });
      this.set({
        pending: { from: "folder", id: m.id, name: m.name, description: m.description, permissions: m.permissions, hooks: m.backend?.hooks ?? [], sourceDir: dir },
      });
    } catch (error) {
      this.fail("settings:plugin.toast.installFailed", error);
    }
  }

  rejectInstall(): void {
    this.set({ pending: null });
  }

  /** The consent given: the pending plug-in is installed with the permissions shown. */
  async approveInstall(): Promise<void> {
    const p = this.state().pending;
    if (!p) return;
    this.set({ pending: null });
    try {
      if (p.from === "builtin") await this.d.invoke("plugin_install_builtin", { id: p.id, authorizedPermissions: p.permissions });
      else await this.d.invoke("plugin_install_from_dir", { sourceDir: p.sourceDir, authorizedPermissions: p.permissions });
    } catch (error) {
      this.fail("settings:plugin.toast.installFailed", error);
    }
    await this.reload();
  }

  /** Switches a plug-in on or off; switching off closes its panel. */
  async toggle(p: PluginSummary, on: boolean): Promise<void> {
    if (!on && this.state().panel?.id === p.id) this.set({ panel: null });
    try {
      if (on) await this.d.invoke("plugin_enable", { pluginId: p.id });
      else await this.d.invoke("plugin_disable", { pluginId: p.id });
    } catch (error) {
      this.fail("settings:plugin.toast.toggleFailed", error);
    }
    await this.reload();
  }

  askUninstall(p: PluginSummary): void {
    this.set({ removing: p });
  }

  cancelUninstall(): void {
    this.set({ removing: null });
  }

  /** The confirmed removal; its panel closes. */
  async uninstall(): Promise<void> {
    const p = this.state().removing;
    if (!p) return;
    this.set({ removing: null });
    if (this.state().panel?.id === p.id) this.set({ panel: null });
    try {
      await this.d.invoke("plugin_uninstall", { pluginId: p.id });
    } catch (error) {
      this.fail("settings:plugin.toast.uninstallFailed", error);
    }
    await this.reload();
  }

  /** Opens the plug-in's panel (closing any other), or closes it when it is the one open. */
  async togglePanel(p: PluginSummary): Promise<void> {
    if (this.state().panel?.id === p.id) {
      this.set({ panel: null });
      return;
    }
    this.set({ panel: null });
    try {
      const url = await this.d.invoke("plugin_panel_entry_path", { pluginId: p.id });
      this.set({ panel: { id: p.id, url } });
    } catch (error) {
      this.fail("settings:plugin.toast.panelResolveFailed", error);
    }
  }

  /** A call of the panel's bridge, made for the plug-in whose frame it is. */
  panelCall(pluginId: string, args: { libPath: string; method: string; params: unknown }): Promise<unknown> {
    return this.d.invoke("plugin_panel_invoke", { ...args, pluginId });
  }
}
