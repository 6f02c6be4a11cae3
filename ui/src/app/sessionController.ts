// The login session apart from its provider: read once at start and followed through the
// login-result event; a login waits for its result at most LOGIN_TIMEOUT_MS, only the first
// result after a start is taken and none after the waiting ended. Outside the window shell the
// user is simply not logged in and nothing is called.
//
//   const s = new SessionController({ shell, invoke, listen, absent, toast, t });
//   const stop = s.start();     // state().status: loading, then authed or unauthed
//   await s.startLogin();       // state().busy until the result or the time limit
import type { Invoke } from "../ipc/commands";
import { errorDetail } from "../i18n/errorText";
import { Controller, type Telling } from "../shared/controller";

export type SessionStatus = "loading" | "authed" | "unauthed";
export type SessionRecord = Record<string, unknown>;

export const LOGIN_TIMEOUT_MS = 120_000;

export interface SessionState {
  status: SessionStatus;
  session: SessionRecord | null;
  /** A login waits for its result. */
  busy: boolean;
}

export interface LoginResult {
  status?: unknown;
  session?: unknown;
  error?: unknown;
}

export interface SessionDeps extends Telling {
  shell: boolean;
  invoke: Invoke;
  listen: (event: string, handler: (payload: LoginResult) => void) => Promise<() => void>;
  /** Whether a failed call says the build has no such command (then nothing is told). */
  absent: (name: string, error: unknown) => boolean;
}

function asSession(v: unknown): SessionRecord | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as SessionRecord) : null;
}

export class SessionController extends Controller<SessionState, SessionDeps> {
  // The login waiting for its result.
  private waiting: ReturnType<typeof setTimeout> | null = null;
  private live = false;

  constructor(deps: SessionDeps) {
    super({ status: deps.shell ? "loading" : "unauthed", session: null, busy: false }, deps);
  }

  private endWaiting(): void {
    if (this.waiting !== null) clearTimeout(this.waiting);
    this.waiting = null;
    this.set({ busy: false });
  }

  /** Reads the session and follows the login results; gives back the stop. */
  start(): () => void {
    const { shell, invoke, listen } = this.d;
    if (!shell) return () => undefined;
    this.live = true;
    invoke("auth_get_session").then(
      (s) => {
        if (!this.live) return;
        const record = asSession(s);
        this.set({ session: record, status: record ? "authed" : "unauthed" });
      },
      (error: unknown) => {
        if (!this.live) return;
        // A build without the account commands has no session to read: logged out, no toast.
        if (!this.d.absent("auth_get_session", error)) this.fail("auth:session.toast.readFailed", error);
        this.set({ status: "unauthed" });
      },
    );
    let unlisten: (() => void) | undefined;
    let stopped = false;
    listen("auth://login-result", (result) => {
      if (this.waiting === null) return;
      this.endWaiting();
      const record = result.status === "success" ? asSession(result.session) : null;
      if (record) {
        this.set({ session: record, status: "authed" });
        this.d.toast({ level: "success", text: this.d.t("auth:session.toast.loginSuccess") });
      } else {
        this.d.toast({ level: "error", text: this.d.t("auth:session.toast.loginFailed", { error: errorDetail(result.error) }) });
      }
    })
      .then((off) => {
        if (stopped) off();
        else unlisten = off;
      })
      .catch(() => undefined);
    return () => {
      stopped = true;
      this.live = false;
      unlisten?.();
      if (this.waiting !== null) clearTimeout(this.waiting);
      this.waiting = null;
    };
  }

  async startLogin(): Promise<void> {
    if (!this.d.shell) return;
    try {
      await this.d.invoke("auth_start_login");
    } catch (error) {
      this.fail("auth:session.toast.startFailed", error);
      return;
    }
    if (this.waiting !== null) clearTimeout(this.waiting);
    this.set({ busy: true });
    this.waiting = setTimeout(() => {
      this.endWaiting();
      this.d.toast({ level: "error", text: this.d.t("auth:session.toast.timeout") });
    }, LOGIN_TIMEOUT_MS);
  }

  async logout(): Promise<void> {
    if (!this.d.shell) return;
    try {
      await this.d.invoke("auth_logout");
      this.set({ session: null, status: "unauthed" });
      this.d.toast({ level: "success", text: this.d.t("auth:session.toast.logoutSuccess") });
    } catch (error) {
      this.fail("auth:session.toast.logoutFailed", error);
    }
  }
}
