// The REST part of the developer tab: the switch (the first switch-on asks first; switching on
// also starts the server, and a start that fails switches it off again), the bind address behind
// the confirmation word, the access tokens (a new one is shown once, for copying, and forgotten
// when its box is closed), their list with revoke, and how many calls the API has answered.
//
//   const rest = new RestController({ invoke, libPath, toast, t, clipboard: pageClipboard() });
//   await rest.load();
//   await rest.createToken("教务系统", "read");   // state().created.token, once
import type { Invoke } from "../../ipc/commands";
import type { RestApiSettings, RestApiTokenCreated, RestApiTokenInfo, RestServerInfo } from "../../ipc/generated/commands";
import { errorDetail } from "../../i18n/errorText";
import { BindChoice, type BindDialog, LOCAL_BIND, confirmWordFor } from "./bindConfirm";
import type { TextClipboard, Toast, Translate } from "./store";

export const TOKEN_SCOPES = ["read", "read_write"] as const;
export type TokenScope = (typeof TOKEN_SCOPES)[number];

export interface RestState {
  loading: boolean;
  settings: RestApiSettings | null;
  /** The running server, or null. */
  server: RestServerInfo | null;
  tokens: RestApiTokenInfo[];
  calls: number | null;
  busy: boolean;
  consent: boolean;
  bindDialog: BindDialog;
  /** The token just created: its secret lives only here, until the box is closed. */
  created: RestApiTokenCreated | null;
}

export interface RestDeps {
  invoke: Invoke;
  libPath: string;
  toast: Toast;
  t: Translate;
  clipboard: TextClipboard | undefined;
}

/**
 * Whether the switch shows on: the stored choice and a running server. A new process starts no
 * server by itself, so a choice left on from before shows off until the API is switched on
 * (and so started) again, instead of an API that seems on but does not listen.
 */
export function restSwitchOn(state: Pick<RestState, "settings" | "server">): boolean {
  return state.settings?.enabled === true && state.server !== null;
}

export class RestController extends BindChoice<RestState> {
  constructor(private readonly deps: RestDeps) {
    super({ loading: true, settings: null, server: null, tokens: [], calls: null, busy: false, consent: false, bindDialog: null, created: null });
  }

  private fail(key: string, error: unknown) {
    this.deps.toast({ level: "error", text: this.deps.t(key, { error: errorDetail(error) }) });
  }

  private ok(key: string) {
    this.deps.toast({ level: "success", text: this.deps.t(key) });
  }

  async load(): Promise<void> {
    const { invoke, libPath } = this.deps;
    try {
      const [settings, server, tokens, calls] = await Promise.all([
        invoke("http_api_get_settings", { libPath }),
        invoke("http_api_status"),
        invoke("http_api_list_tokens", { libPath }),
        invoke("http_api_call_count", { libPath }),
      ]);
      this.set({ settings, server, tokens, calls, loading: false });
    } catch (error) {
      this.set({ loading: false });
      this.fail("settings:restApi.toast.loadFailed", error);
    }
  }

  /** The number of answered calls, read again (a client may have called since). */
  async refreshCalls(): Promise<void> {
    try {
      this.set({ calls: await this.deps.invoke("http_api_call_count", { libPath: this.deps.libPath }) });
    } catch (error) {
      this.fail("settings:restApi.toast.loadFailed", error);
    }
  }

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
      if (!on) {
        const settings = await invoke("http_api_set_enabled", { libPath, enabled: false });
        this.set({ settings, server: null });
        this.ok("settings:restApi.toast.disabled");
        return;
      }
      let settings = await invoke("http_api_set_enabled", { libPath, enabled: true });
      this.set({ settings });
      try {
        const server = await invoke("http_api_start", { libPath });
        // The first start records the port it was given.
        settings = await invoke("http_api_get_settings", { libPath });
        this.set({ server, settings });
        this.ok("settings:restApi.toast.enabled");
      } catch (error) {
        // An API that is on but not listening would mislead: the switch goes back off.
        try {
          this.set({ settings: await invoke("http_api_set_enabled", { libPath, enabled: false }), server: null });
        } catch {
          this.set({ settings: { ...settings, enabled: false }, server: null });
        }
        this.fail("settings:restApi.toast.enableFailed", error);
      }
    } catch (error) {
      this.fail(on ? "settings:restApi.toast.enableFailed" : "settings:restApi.toast.disableFailed", error);
    } finally {
      this.set({ busy: false });
    }
  }

  protected async applyBind(bind: string, typed: string): Promise<void> {
    const { invoke, libPath } = this.deps;
    this.set({ busy: true });
    try {
      const settings = await invoke("http_api_set_bind", { libPath, bind, confirmWord: confirmWordFor(bind, typed) });
      const server = await invoke("http_api_status");
      this.set({ settings, server });
      this.ok(bind === LOCAL_BIND ? "settings:restApi.toast.bindLocal" : "settings:restApi.toast.bindPublic");
    } catch (error) {
      this.fail("settings:restApi.toast.setBindFailed", error);
    } finally {
      this.set({ busy: false });
    }
  }

  async createToken(name: string, scope: TokenScope): Promise<void> {
    const { invoke, libPath } = this.deps;
    const trimmed = name.trim();
    if (!trimmed) return;
    this.set({ busy: true });
    try {
      const created = await invoke("http_api_create_token", { libPath, name: trimmed, scope });
      this.set({ created });
      this.set({ tokens: await invoke("http_api_list_tokens", { libPath }) });
    } catch (error) {
      this.fail("settings:restApi.toast.createTokenFailed", error);
    } finally {
      this.set({ busy: false });
    }
  }

  /** Copies the new token; the box stays open until closed. */
  async copyCreated(): Promise<void> {
    const created = this.state().created;
    if (!created) return;
    const clip = this.deps.clipboard;
    if (!clip) {
      this.deps.toast({ level: "error", text: this.deps.t("settings:mcp.toast.clipboardUnavailable") });
      return;
    }
    try {
      await clip.writeText(created.token);
      this.ok("settings:mcp.toast.tokenCopied");
    } catch (error) {
      this.fail("settings:mcp.toast.tokenCopyFailed", error);
    }
  }

  /** Closes the new token's box: the secret is not kept anywhere after this. */
  closeCreated(): void {
    this.set({ created: null });
  }

  async revoke(id: number): Promise<void> {
    const { invoke, libPath } = this.deps;
    this.set({ busy: true });
    try {
      await invoke("http_api_revoke_token", { libPath, id });
      this.ok("settings:restApi.toast.revoked");
      this.set({ tokens: await invoke("http_api_list_tokens", { libPath }) });
    } catch (error) {
      this.fail("settings:restApi.toast.revokeFailed", error);
    } finally {
      this.set({ busy: false });
    }
  }
}
