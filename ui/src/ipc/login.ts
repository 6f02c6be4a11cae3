// Signing in: `auth_start_login` opens the browser and the outcome arrives as the event
// `auth://login-result`. Only the first result after a start counts; without one within
// 120,000 ms the waiting ends as a time-out.
//
//   const outcome = await startLogin();
//   if (outcome.kind === "success") setSession(outcome.session);
import { listenAuthenticated, type Payload } from "./events";
import { invokeCommand } from "./invoke";
import { REAL_TIMERS, type Timers } from "./progress";
import type { Unlisten } from "./shell";

export const LOGIN_RESULT_EVENT = "auth://login-result";
export const LOGIN_TIMEOUT_MS = 120_000;

export type LoginOutcome =
  | { kind: "success"; session: unknown }
  | { kind: "failed"; error: unknown }
  | { kind: "timeout" };

export interface LoginDeps {
  listen: (event: string, handler: (payload: Payload) => void) => Promise<Unlisten>;
  start: () => Promise<unknown>;
  timers: Timers;
}

const DEFAULTS: LoginDeps = {
  listen: listenAuthenticated,
  start: () => invokeCommand("auth_start_login", {}),
  timers: REAL_TIMERS,
};

/**
 * Starts a login and waits for its result. The listener is in place before the start, so a
 * fast result is not missed. Rejects when the listener or `auth_start_login` fails.
 */
export async function startLogin(deps: LoginDeps = DEFAULTS): Promise<LoginOutcome> {
  let settle: (o: LoginOutcome) => void = () => {};
  const outcome = new Promise<LoginOutcome>((resolve) => (settle = resolve));
  let done = false;
  const take = (o: LoginOutcome) => {
    if (done) return;
    done = true;
    settle(o);
  };
  const off = await deps.listen(LOGIN_RESULT_EVENT, (p) => {
    take(p.status === "success" ? { kind: "success", session: p.session } : { kind: "failed", error: p.error });
  });
  let timer: unknown;
  try {
    await deps.start();
    timer = deps.timers.set(() => take({ kind: "timeout" }), LOGIN_TIMEOUT_MS);
    return await outcome;
  } finally {
    done = true;
    if (timer !== undefined) deps.timers.clear(timer);
    off();
  }
}
