// The MCP part of the developer tab: the consent switch (the first switch-on asks first), the
// transport (HTTP runs the server, standard input/output stops it), the address and token of the
// running server with copy and regenerate, and the bind address, whose public choice waits for
// the confirmation word. Tokens are shown and copied, never logged.
//
//   const mcp = new McpController({ invoke, libPath, toast, t, clipboard: pageClipboard() });
//   await mcp.load();
//   await mcp.setTransport("http");   // state().server = { addr, token }
import type { Invoke } from "../../ipc/commands";
import type { McpSettings, ServerStartInfo } from "../../ipc/generated/commands";
import { errorDetail } from "../../i18n/errorText";
import { BindChoice, type BindDialog, LOCAL_BIND, confirmWordFor } from "./bindConfirm";
import type { TextClipboard, Toast, Translate } from "./store";

export interface McpState {
  loading: boolean;
  settings: McpSettings | null;
  /** The running HTTP server, or null (standard input/output). */
  server: ServerStartInfo | null;
  busy: boolean;
  /** The consent dialog of the first switch-on is open. */
  consent: boolean;
  /** The dialog for a bind other than the loopback address, with what the user typed so far. */
  bindDialog: BindDialog;
}

export interface McpDeps {
  invoke: Invoke;
  libPath: string;
  toast: Toast;
  t: Translate;
  clipboard: TextClipboard | undefined;
}

export class McpController extends BindChoice<McpState> {
  constructor(private readonly deps: McpDeps) {
    super({ loading: true, settings: null, server: null, busy: false, consent: false, bindDialog: null });
  }

  private fail(key: string, error: unknown) {
    this.deps.toast({ level: "error", text: this.deps.t(key, { error: errorDetail(error) }) });
  }

  private ok(key: string, values?: Record<string, unknown>) {
    this.deps.toast({ level: "success", text: this.deps.t(key, values) });
  }

  async load(): Promise<void> {
    const { invoke, libPath } = this.deps;
    try {
      const [settings, server] = await Promise.all([invoke("mcp_get_settings", { libPath }), invoke("mcp_http_status", { libPath })]);
      this.set({ settings, server, loading: false });
    } catch (error) {
      this.set({ loading: false });
      this.fail("settings:mcp.toast.loadFailed", error);
    }
  }

  /** The switch: switching on for the first time opens the consent dialog instead. */
  async setEnabled(on: boolean): Promise<void> {
    if (on && !this.state().settings?.enabled_at) {
      this.set({ consent: true });
      return;
    }
    await this.applyEnabled(on);
  }

  cancelConsent(): void {
    this.set({ consent: false });
  }

  async confirmConsent(): Promise<void> {
    this.set({ consent: false });
    await this.applyEnabled(true);
  }

  private async applyEnabled(on: boolean): Promise<void> {
    const { invoke, libPath } = this.deps;
    this.set({ busy: true });
    try {
      const settings = await invoke("mcp_set_enabled", { libPath, enabled: on });
      this.set({ settings, ...(on ? {} : { server: null }) });
      this.ok(on ? "settings:mcp.toast.enabled" : "settings:mcp.toast.disabled");
    } catch (error) {
      this.fail(on ? "settings:mcp.toast.enableFailed" : "settings:mcp.toast.disableFailed", error);
    } finally {
      this.set({ busy: false });
    }
  }

  async setTransport(mode: "http" | "stdio"): Promise<void> {
    const { invoke, libPath } = this.deps;
    this.set({ busy: true });
    try {
      if (mode === "http") {
        const server = await invoke("mcp_http_start", { libPath });
        // The start stores a new token and the chosen port: the settings are read again.
        const settings = await invoke("mcp_get_settings", { libPath });
        this.set({ server, settings });
        this.ok("settings:mcp.toast.httpStarted", { url: server.addr });
      } else {
        await invoke("mcp_http_stop");
        this.set({ server: null });
        this.ok("settings:mcp.toast.stdioRestored");
      }
    } catch (error) {
      this.fail("settings:mcp.toast.switchFailed", error);
    } finally {
      this.set({ busy: false });
    }
  }

  /** A new token; a running server restarts with it and the old one is refused from then on. */
  async regenerate(): Promise<void> {
    const { invoke, libPath } = this.deps;
    this.set({ busy: true });
    try {
      const settings = await invoke("mcp_regenerate_http_token", { libPath });
      const server = await invoke("mcp_http_status", { libPath });
      this.set({ settings, server });
      this.ok("settings:mcp.toast.tokenRegenerated");
    } catch (error) {
      this.fail("settings:mcp.toast.regenerateFailed", error);
    } finally {
      this.set({ busy: false });
    }
  }

  protected async applyBind(bind: string, typed: string): Promise<void> {
    const { invoke, libPath } = this.deps;
    this.set({ busy: true });
    try {
      const settings = await invoke("mcp_set_http_bind", { libPath, bind, confirmWord: confirmWordFor(bind, typed) });
      const server = await invoke("mcp_http_status", { libPath });
      this.set({ settings, server });
      this.ok(bind === LOCAL_BIND ? "settings:mcp.toast.bindLocal" : "settings:mcp.toast.bindPublic");
    } catch (error) {
      this.fail("settings:mcp.toast.setBindFailed", error);
    } finally {
      this.set({ busy: false });
    }
  }

  /** The token shown: the running server's, else the stored one. */
  token(): string {
    const s = this.state();
    return s.server?.token || s.settings?.http_token || "";
  }

  async copyToken(): Promise<void> {
    const clip = this.deps.clipboard;
    if (!clip) {
      this.deps.toast({ level: "error", text: this.deps.t("settings:mcp.toast.clipboardUnavailable") });
      return;
    }
    try {
      await clip.writeText(this.token());
      this.ok("settings:mcp.toast.tokenCopied");
    } catch (error) {
      this.fail("settings:mcp.toast.tokenCopyFailed", error);
    }
  }
}
