// Listening to the back end's events. Every application event carries the process nonce in
// `__nonce`; a payload without the right one did not come from the back end and is dropped
// (the first drop per event name is logged once). Shell events such as file drag-and-drop carry
// no nonce and have a listener of their own.
//
//   const off = await listenAuthenticated("import://progress", (p) => show(p));
//   off();
//
//   const scope = new ListenerScope();          // one per shown screen
//   scope.add(listenAuthenticated("auth://login-result", onResult));
//   scope.close();                              // the screen went: also removes late arrivals
import { invokeCommand, log as defaultLog, type LogLevel } from "./invoke";
import { getShell, type Shell, type Unlisten } from "./shell";

export type DropReason = "not-object" | "missing-nonce" | "nonce-mismatch";
export type Payload = Record<string, unknown>;

export interface EventAuthDeps {
  shell: () => Shell;
  fetchNonce: () => Promise<unknown>;
  log: (level: LogLevel, message: string, fields?: Record<string, unknown>) => void;
}

/** Why a payload is refused, or undefined when it carries the nonce. */
export function refusalOf(payload: unknown, nonce: string): DropReason | undefined {
  if (typeof payload !== "object" || payload === null || Array.isArray(payload)) return "not-object";
  const got = (payload as Payload).__nonce;
  if (typeof got !== "string") return "missing-nonce";
  return got === nonce ? undefined : "nonce-mismatch";
}

/** The nonce cache and once-per-event warnings of one page life. */
export class EventAuth {
  private nonce: Promise<string> | undefined;
  private readonly warned = new Set<string>();

  constructor(private readonly deps: EventAuthDeps) {}

  private obtainNonce(): Promise<string> {
    if (!this.nonce) {
      const asked = this.deps.fetchNonce().then((value) => {
        if (typeof value !== "string") throw `event_nonce answered ${JSON.stringify(value)}, not a string`;
        return value;
      });
      this.nonce = asked;
      asked.catch(() => {
        // Forget a failed answer so that the next listener asks again.
        if (this.nonce === asked) this.nonce = undefined;
      });
    }
    return this.nonce;
  }

  async listen<T extends Payload = Payload>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    const nonce = await this.obtainNonce();
    return this.deps.shell().listen(event, (payload) => {
      const reason = refusalOf(payload, nonce);
      if (reason) {
        if (!this.warned.has(event)) {
          this.warned.add(event);
          this.deps.log("warn", "[event-auth] dropped unauthenticated event", { event, reason });
        }
        return;
      }
      const { __nonce: _drop, ...rest } = payload as Payload;
      void _drop;
      handler(rest as T);
    });
  }
}

let pageAuth: EventAuth | undefined;

function defaultAuth(): EventAuth {
  pageAuth ??= new EventAuth({
    shell: getShell,
    fetchNonce: () => invokeCommand("event_nonce", {}),
    log: defaultLog,
  });
  return pageAuth;
}

/** Listens to an application event of the back end; the payload arrives without `__nonce`. */
export function listenAuthenticated<T extends Payload = Payload>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return defaultAuth().listen(event, handler);
}

/** Starts a new page life (tests). */
export function resetEventAuth(auth?: EventAuth): void {
  pageAuth = auth;
}

export const DRAG_DROP_EVENT = "kovrin://drag-drop";

export interface DragDropEvent {
  type: "enter" | "over" | "leave" | "drop";
  paths: string[];
  position: { x: number; y: number };
}

const DRAG_KINDS: ReadonlySet<string> = new Set(["enter", "over", "leave", "drop"]);

function asDragDrop(payload: unknown): DragDropEvent | undefined {
  if (typeof payload !== "object" || payload === null || Array.isArray(payload)) return undefined;
  const p = payload as Payload;
  if (typeof p.type !== "string" || !DRAG_KINDS.has(p.type)) return undefined;
  const paths = Array.isArray(p.paths) ? p.paths.filter((x): x is string => typeof x === "string") : [];
  const pos = (typeof p.position === "object" && p.position !== null ? p.position : {}) as Payload;
  const x = typeof pos.x === "number" ? pos.x : 0;
  const y = typeof pos.y === "number" ? pos.y : 0;
  return { type: p.type as DragDropEvent["type"], paths, position: { x, y } };
}

/**
 * The shell's file drag-and-drop over the web view. Outside the shell nothing is registered
 * (the drop zone then uses the browser's own file events) and the unlisten does nothing.
 */
export async function listenDragDrop(handler: (event: DragDropEvent) => void, shell: Shell = getShell()): Promise<Unlisten> {
  if (!shell.present) return () => {};
  return shell.listen(DRAG_DROP_EVENT, (payload) => {
    const e = asDragDrop(payload);
    if (e) handler(e);
  });
}

/**
 * The listeners of one shown screen. `close` removes them all; a registration that finishes
 * after the screen went is removed at once. A failed registration is handed to `onError`.
 */
export class ListenerScope {
  private readonly offs: Unlisten[] = [];
  private closed = false;

  add(registration: Promise<Unlisten>, onError?: (error: unknown) => void): void {
    registration.then(
      (off) => {
        if (this.closed) off();
        else this.offs.push(off);
      },
      (error) => onError?.(error),
    );
  }

  close(): void {
    this.closed = true;
    for (const off of this.offs.splice(0)) off();
  }
}
