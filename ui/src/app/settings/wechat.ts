// The notifications tab's WeChat binding: the binding's state (signed out: nothing to bind), a
// QR code to scan while the binding is asked for again every few seconds until it is bound or
// the code expired, the notification categories chosen and authorised, and unbinding after a
// confirmation. A failure shows the back end's message cut to 120 characters.
//
//   const w = new WechatController({ invoke, toast, t, wait: (ms) => sleep(ms), now: Date.now, open });
//   await w.load();
//   await w.bind();              // resolves once bound, expired or failed
import type { Invoke } from "../../ipc/commands";
import type { WechatBindQrcode, WechatBindStatus, WechatSubscribeStatus } from "../../ipc/generated/commands";
import { teacherDetail } from "../../i18n/errorText";
import { Latest, Observable, toastFailure, type Toast, type Translate } from "../../shared/controller";

export const WECHAT_CATEGORIES = ["sync_event", "release_announcement"] as const;
export const BIND_POLL_MS = 2000;
const MESSAGE_LIMIT = 120;

export type WechatPhase = "loading" | "signedOut" | "unbound" | "scanning" | "bound" | "failed";

export interface WechatState {
  phase: WechatPhase;
  status: WechatBindStatus | null;
  subscribe: WechatSubscribeStatus | null;
  qrcode: WechatBindQrcode | null;
  busy: boolean;
  confirmUnbind: boolean;
  /** The last load failure, cut, for the retry line. */
  error: string | null;
}

export interface WechatDeps {
  invoke: Invoke;
  toast: Toast;
  t: Translate;
  wait: (ms: number) => Promise<void>;
  now: () => number;
  /** Opens an address in the system browser. */
  open: (url: string) => Promise<void>;
}

/** The message of a failure as the teacher reads it (the catalogue's words for a failure known
 *  by its code, else the back end's), at most 120 characters. */
export function cutMessage(error: unknown, t: (key: string) => string): string {
  return Array.from(teacherDetail(t, error)).slice(0, MESSAGE_LIMIT).join("");
}

function codeOf(error: unknown): string | null {
  return typeof error === "object" && error !== null && typeof (error as { code?: unknown }).code === "string" ? (error as { code: string }).code : null;
}

export class WechatController extends Observable<WechatState> {
  // A binding asked for again, or stopped, ends the asking of the one before.
  private readonly bindings = new Latest();

  constructor(private readonly deps: WechatDeps) {
    super({ phase: "loading", status: null, subscribe: null, qrcode: null, busy: false, confirmUnbind: false, error: null });
  }

  private fail(key: string, error: unknown) {
    toastFailure({ ...this.deps, words: (e) => cutMessage(e, this.deps.t) }, key, error);
  }

  async load(): Promise<void> {
    const { invoke } = this.deps;
    try {
      const status = await invoke("wechat_bind_status");
      const subscribe = status.bound ? await invoke("wechat_subscribe_status") : null;
      this.set({ phase: status.bound ? "bound" : "unbound", status, subscribe, error: null });
    } catch (error) {
      if (codeOf(error) === "E-WECHAT-NOT-LOGGED-IN") return this.set({ phase: "signedOut", status: null, subscribe: null, error: null });
      this.set({ phase: "failed", error: this.deps.t("settings:wechat.loadError", { error: cutMessage(error, this.deps.t) }) });
    }
  }

  /** Shows a QR code and asks for the binding until it is made or the code expired. */
  async bind(): Promise<void> {
    const { invoke, toast, t, wait, now } = this.deps;
    const mine = this.bindings.begin();
    this.set({ busy: true });
    let qrcode: WechatBindQrcode;
    try {
      qrcode = await invoke("wechat_bind_request_qrcode");
    } catch (error) {
      this.set({ busy: false });
      const code = codeOf(error);
      if (code === "E-WECHAT-NOT-LOGGED-IN") toast({ level: "error", text: t("settings:wechat.bindNotLoggedIn") });
      else this.fail("settings:wechat.bindError", error);
      return;
    }
    if (!mine()) return this.set({ busy: false });
    this.set({ phase: "scanning", qrcode, busy: false });
    const until = now() + qrcode.expiresIn * 1000;
    while (mine()) {
      await wait(BIND_POLL_MS);
      if (!mine()) return;
      try {
        const status = await invoke("wechat_bind_status");
        if (status.bound) {
          toast({ level: "success", text: t("settings:wechat.bindSuccess") });
          const subscribe = await invoke("wechat_subscribe_status").catch(() => null);
          this.set({ phase: "bound", status, subscribe, qrcode: null });
          return;
        }
      } catch (error) {
        this.set({ phase: "unbound", qrcode: null });
        this.fail("settings:wechat.bindError", error);
        return;
      }
      if (now() >= until) {
        this.set({ phase: "unbound", qrcode: null });
        toast({ level: "warning", text: t("settings:wechat.bindTimeout") });
        return;
      }
    }
  }

  /** Stops asking for a binding (the tab was left or the code given up). */
  stop(): void {
    this.bindings.drop();
    if (this.state().phase === "scanning") this.set({ phase: "unbound", qrcode: null });
  }

  /** Adds or removes a category of the bound account's notifications. */
  async setCategory(category: string, on: boolean): Promise<void> {
    const current = this.state().status?.categories ?? [];
    const next = WECHAT_CATEGORIES.filter((c) => (c === category ? on : current.includes(c)));
    this.set({ busy: true });
    try {
      await this.deps.invoke("wechat_set_preferences", { categories: next });
      const status = this.state().status;
      this.set({ status: status ? { ...status, categories: next } : status });
      this.set({ subscribe: await this.deps.invoke("wechat_subscribe_status").catch(() => this.state().subscribe) });
    } catch (error) {
      this.fail("settings:wechat.preferencesError", error);
    } finally {
      this.set({ busy: false });
    }
  }

  /** Opens the WeChat page where the account authorises its notifications. */
  async authorize(): Promise<void> {
    try {
      const url = await this.deps.invoke("wechat_subscribe_authorize");
      await this.deps.open(url);
    } catch (error) {
      this.fail("settings:wechat.authorizationError", error);
    }
  }

  askUnbind(open = true): void {
    this.set({ confirmUnbind: open });
  }

  async unbind(): Promise<void> {
    this.set({ confirmUnbind: false, busy: true });
    try {
      await this.deps.invoke("wechat_unbind");
      this.deps.toast({ level: "success", text: this.deps.t("settings:wechat.unbindSuccess") });
    } catch (error) {
      this.fail("settings:wechat.unbindError", error);
    } finally {
      this.set({ busy: false });
    }
    await this.load();
  }
}
