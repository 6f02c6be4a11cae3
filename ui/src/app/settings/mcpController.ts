// The MCP part of the developer tab: the consent switch (the first switch-on asks first), the
// transport (HTTP runs the server, standard input/output stops it), the address and token of the
// running server with copy and regenerate, and the bind address, whose public choice waits for
// the confirmation word. Tokens are shown and copied, never logged.
//
//   const mcp = new McpController({ invoke, libPath, toast, t, clipboard: pageClipboard() });
//   await mcp.load();
//   await mcp.setTransport("http");   // state().server = { addr, token }
import type { McpSettings, ServerStartInfo } from "../../ipc/generated/commands";
import { type BindDialog, LOCAL_BIND, confirmWordFor } from "./bindConfirm";
import { ServerSection, type ServerSectionDeps } from "./serverSection";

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
  /** The question before a new token, which cuts off every client holding the old one. */
  regenerateConfirm: boolean;
}

export type McpDeps = ServerSectionDeps;

export class McpController extends ServerSection<McpState> {
  constructor(deps: McpDeps) {
    super(deps, { loading: true, settings: null, server: null, busy: false, consent: false, bindDialog: null, regenerateConfirm: false });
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

  protected async applyEnabled(on: boolean): Promise<void> {
    const { invoke, libPath } = this.deps;
    await this.whileBusy(on ? "settings:mcp.toast.enableFailed" : "settings:mcp.toast.disableFailed", async () => {
      const settings = await invoke("mcp_set_enabled", { libPath, enabled: on });
      this.set({ settings, ...(on ? {} : { server: null }) });
      this.ok(on ? "settings:mcp.toast.enabled" : "settings:mcp.toast.disabled");
    });
  }

  async setTransport(mode: "http" | "stdio"): Promise<void> {
    const { invoke, libPath } = this.deps;
    await this.whileBusy("settings:mcp.toast.switchFailed", async () => {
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
    });
  }

  /** Asks before a new token: the clients connected with the old one lose access at once. */
  askRegenerate(): void {
    this.set({ regenerateConfirm: true });
  }

  /** Keeps the token: nothing is sent, every client keeps working. */
  cancelRegenerate(): void {
    this.set({ regenerateConfirm: false });
  }

  async confirmRegenerate(): Promise<void> {
    this.set({ regenerateConfirm: false });
    await this.regenerate();
  }

  /** A new token; a running server restarts with it and the old one is refused from then on. */
  async regenerate(): Promise<void> {
    const { invoke, libPath } = this.deps;
    await this.whileBusy("settings:mcp.toast.regenerateFailed", async () => {
      const settings = await invoke("mcp_regenerate_http_token", { libPath });
      const server = await invoke("mcp_http_status", { libPath });
      this.set({ settings, server });
      this.ok("settings:mcp.toast.tokenRegenerated");
    });
  }

  protected async applyBind(bind: string, typed: string): Promise<void> {
    const { invoke, libPath } = this.deps;
    await this.whileBusy("settings:mcp.toast.setBindFailed", async () => {
      const settings = await invoke("mcp_set_http_bind", { libPath, bind, confirmWord: confirmWordFor(bind, typed) });
      const server = await invoke("mcp_http_status", { libPath });
      this.set({ settings, server });
      this.ok(bind === LOCAL_BIND ? "settings:mcp.toast.bindLocal" : "settings:mcp.toast.bindPublic");
    });
  }

  /** The token shown: the running server's, else the stored one. */
  token(): string {
    const s = this.state();
    return s.server?.token || s.settings?.http_token || "";
  }

  async copyToken(): Promise<void> {
    await this.copyText(this.token());
  }
}
