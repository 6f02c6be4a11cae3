// The REST part of the developer tab: the switch (the first switch-on asks first; switching on
// also starts the server, and a start that fails switches it off again), the bind address behind
// the confirmation word, the access tokens (a new one is shown once, for copying, and forgotten
// when its box is closed), their list with revoke, and how many calls the API has answered.
//
//   const rest = new RestController({ invoke, libPath, toast, t, clipboard: pageClipboard() });
//   await rest.load();
//   await rest.createToken("教务系统", "read");   // state().created.token, once
import type { RestApiSettings, RestApiTokenCreated, RestApiTokenInfo, RestServerInfo } from "../../ipc/generated/commands";
import { type BindDialog, LOCAL_BIND, confirmWordFor } from "./bindConfirm";
import { ServerSection, type ServerSectionDeps } from "./serverSection";

export const TOKEN_SCOPES = ["read", "read_write"] as const;
export type TokenScope = (typeof TOKEN_SCOPES)[number];

/** The catalogue key that says what a token of this scope may do; the back end reads any scope
 *  text other than "read_write" as read, and so does this. */
export function scopeKey(scope: string): string {
  return scope === "read_write" ? "settings:restApi.scopeReadWrite" : "settings:restApi.scopeRead";
}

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
  /** Whether the new token has been copied: until then its box offers no "copied" close. */
  createdCopied: boolean;
  /** The token whose revocation waits for the user's yes: its callers are refused at once. */
  revokeConfirm: RestApiTokenInfo | null;
}

export type RestDeps = ServerSectionDeps;

/**
 * Whether the switch shows on: the stored choice and a running server. A new process starts no
 * server by itself, so a choice left on from before shows off until the API is switched on
 * (and so started) again, instead of an API that seems on but does not listen.
 */
export function restSwitchOn(state: Pick<RestState, "settings" | "server">): boolean {
  return state.settings?.enabled === true && state.server !== null;
}

export class RestController extends ServerSection<RestState> {
  constructor(deps: RestDeps) {
    super(deps, { loading: true, settings: null, server: null, tokens: [], calls: null, busy: false, consent: false, bindDialog: null, created: null, createdCopied: false, revokeConfirm: null });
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

  protected async applyEnabled(on: boolean): Promise<void> {
    const { invoke, libPath } = this.deps;
    await this.whileBusy(on ? "settings:restApi.toast.enableFailed" : "settings:restApi.toast.disableFailed", async () => {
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
    });
  }

  protected async applyBind(bind: string, typed: string): Promise<void> {
    const { invoke, libPath } = this.deps;
    await this.whileBusy("settings:restApi.toast.setBindFailed", async () => {
      const settings = await invoke("http_api_set_bind", { libPath, bind, confirmWord: confirmWordFor(bind, typed) });
      const server = await invoke("http_api_status");
      this.set({ settings, server });
      this.ok(bind === LOCAL_BIND ? "settings:restApi.toast.bindLocal" : "settings:restApi.toast.bindPublic");
    });
  }

  async createToken(name: string, scope: TokenScope): Promise<void> {
    const { invoke, libPath } = this.deps;
    const trimmed = name.trim();
    if (!trimmed) return;
    await this.whileBusy("settings:restApi.toast.createTokenFailed", async () => {
      const created = await invoke("http_api_create_token", { libPath, name: trimmed, scope });
      this.set({ created, createdCopied: false });
      this.set({ tokens: await invoke("http_api_list_tokens", { libPath }) });
    });
  }

  /** Copies the new token; the box stays open until closed. */
  async copyCreated(): Promise<void> {
    const created = this.state().created;
    if (created && (await this.copyText(created.token)) && this.state().created === created) this.set({ createdCopied: true });
  }

  /** Closes the new token's box: the secret is not kept anywhere after this. */
  closeCreated(): void {
    this.set({ created: null, createdCopied: false });
  }

  /** Asks before revoking: whatever calls with the token is refused from the next request on. */
  askRevoke(id: number): void {
    this.set({ revokeConfirm: this.state().tokens.find((k) => k.id === id) ?? null });
  }

  cancelRevoke(): void {
    this.set({ revokeConfirm: null });
  }

  async confirmRevoke(): Promise<void> {
    const token = this.state().revokeConfirm;
    this.set({ revokeConfirm: null });
    if (token) await this.revoke(token.id);
  }

  async revoke(id: number): Promise<void> {
    const { invoke, libPath } = this.deps;
    await this.whileBusy("settings:restApi.toast.revokeFailed", async () => {
      await invoke("http_api_revoke_token", { libPath, id });
      this.ok("settings:restApi.toast.revoked");
      this.set({ tokens: await invoke("http_api_list_tokens", { libPath }) });
    });
  }
}
