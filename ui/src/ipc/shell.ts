// The road to the window shell. Page scripts cannot see the shell's command channel: they post
// messages to a relay script that the shell injects into an isolated world of the top frame, and
// the relay posts the answers and events back. Everything above this file talks to a `Shell`, so
// tests hand in a fake one with `setShell`.
//
//   const value = await getShell().invoke("event_nonce", {});   // rejects with the error value
//   const off = await getShell().listen("library://scan-result", (payload) => …);
//
// A call rejects with the shell's error value (an AppError object or a string); a bytes answer
// is fetched from the one-time URL it names and resolves as an ArrayBuffer.

export type Unlisten = () => void;

export interface Shell {
  /** False in an ordinary browser: no shell call is then made by the layers above. */
  readonly present: boolean;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a shell event; the promise rejects when the subscription fails. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  /** The URL under which the web view may load a local file. */
  assetUrl(path: string): string;
}

/** What the relay bridge needs of `window` (a test gives a small fake). */
export interface RelayWindow {
  postMessage(message: unknown, targetOrigin: string): void;
  addEventListener(type: "message", listener: (ev: { source: unknown; data: unknown; isTrusted: boolean }) => void): void;
}

type FetchBytes = (url: string) => Promise<ArrayBuffer>;

const IPC_MARK = 1;

/** Whether the page runs inside the window shell: the relay marks the document at its start. */
export function shellMarked(doc: { documentElement?: { dataset?: Record<string, string | undefined> } } | undefined): boolean {
  return doc?.documentElement?.dataset?.kovrinShell === "1";
}

/** The asset URL of a local path; "file://" + path when the path cannot be encoded. */
export function assetUrlOf(path: string): string {
  try {
    return `asset://localhost/${encodeURIComponent(path)}`;
  } catch {
    return `file://${path}`;
  }
}

function parseJson(text: unknown): unknown {
  if (typeof text !== "string") return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

async function defaultFetchBytes(url: string): Promise<ArrayBuffer> {
  const response = await fetch(url);
  if (!response.ok) throw `bytes answer ${url} failed with HTTP ${response.status}`;
  return response.arrayBuffer();
}

interface Subscription {
  handlers: Set<(payload: unknown) => void>;
  eventId: Promise<unknown>;
}

/**
 * The bridge over the relay. Only messages whose source is the page's own window are read:
 * a sub-frame that posts a forged reply or event to its parent is ignored.
 */
export function createRelayShell(win: RelayWindow, fetchBytes: FetchBytes = defaultFetchBytes): Shell {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const subscriptions = new Map<string, Subscription>();

  win.addEventListener("message", (ev) => {
    // A same-origin frame can dispatch a made-up MessageEvent naming this window as its source;
    // only events the browser itself delivered are answers or events of the relay.
    if (ev.source !== win || !ev.isTrusted) return;
    const m = ev.data;
    if (!isRecord(m) || m.kovrinIpc !== IPC_MARK) return;
    if (m.type === "reply" && typeof m.id === "number") {
      const call = pending.get(m.id);
      if (!call) return;
      pending.delete(m.id);
      const value = parseJson(m.value);
      if (m.ok !== true) {
        call.reject(value);
      } else if (isRecord(value) && typeof value.__kovrinBytes === "string") {
        fetchBytes(value.__kovrinBytes).then(call.resolve, call.reject);
      } else {
        call.resolve(value);
      }
    } else if (m.type === "event" && typeof m.event === "string") {
      const sub = subscriptions.get(m.event);
      if (!sub) return;
      const payload = parseJson(m.payload);
      for (const handler of [...sub.handlers]) handler(payload);
    }
  });

  function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let text: string;
      try {
        text = JSON.stringify(args);
      } catch (e) {
        reject(`arguments of ${cmd} are not JSON: ${String(e)}`);
        return;
      }
      pending.set(id, { resolve, reject });
      win.postMessage({ kovrinIpc: IPC_MARK, type: "invoke", id, cmd, args: text }, "*");
    });
  }

  async function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    let sub = subscriptions.get(event);
    if (!sub) {
      const created: Subscription = { handlers: new Set(), eventId: invoke("plugin:event|listen", { event }) };
      subscriptions.set(event, created);
      created.eventId.catch(() => {
        if (subscriptions.get(event) === created) subscriptions.delete(event);
      });
      sub = created;
    }
    // One local handler may be added twice; each registration gets its own wrapper.
    const own = (payload: unknown) => handler(payload);
    sub.handlers.add(own);
    try {
      await sub.eventId;
    } catch (e) {
      sub.handlers.delete(own);
      throw e;
    }
    const mine = sub;
    let done = false;
    return () => {
      if (done) return;
      done = true;
      mine.handlers.delete(own);
      if (mine.handlers.size > 0 || subscriptions.get(event) !== mine) return;
      subscriptions.delete(event);
      mine.eventId
        .then((eventId) => invoke("plugin:event|unlisten", { event, eventId }))
        .catch(() => {});
    };
  }

  return { present: true, invoke, listen, assetUrl: assetUrlOf };
}

/** The stand-in outside the shell: nothing is sent, every call rejects. */
export const NO_SHELL: Shell = {
  present: false,
  invoke: (cmd) => Promise.reject(`no window shell: ${cmd} was not sent`),
  listen: (event) => Promise.reject(`no window shell: cannot listen to ${event}`),
  assetUrl: assetUrlOf,
};

let current: Shell | undefined;

/** The shell of this page, found once: the relay bridge inside the window, else `NO_SHELL`. */
export function getShell(): Shell {
  if (!current) {
    const w = typeof window === "undefined" ? undefined : window;
    current = w && shellMarked(w.document) ? createRelayShell(w as unknown as RelayWindow) : NO_SHELL;
  }
  return current;
}

/** Replaces the shell (tests; undefined finds it again on the next use). */
export function setShell(shell: Shell | undefined): void {
  current = shell;
}
