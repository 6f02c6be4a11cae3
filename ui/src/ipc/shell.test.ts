import { describe, expect, it } from "vitest";
import { assetUrlOf, createRelayShell, getShell, NO_SHELL, setShell, shellMarked, type RelayWindow } from "./shell";
import { settle } from "./testing/fakeShell";

type Msg = Record<string, unknown>;

/** The page's window with the relay's side played by the test. */
function fakeWindow() {
  const posted: Msg[] = [];
  const listeners: ((ev: { source: unknown; data: unknown; isTrusted: boolean }) => void)[] = [];
  const win: RelayWindow & {
    posted: Msg[];
    fromRelay: (data: Msg) => void;
    fromFrame: (data: Msg) => void;
    forged: (data: Msg) => void;
  } = {
    posted,
    postMessage: (message) => posted.push(message as Msg),
    addEventListener: (_type, l) => void listeners.push(l),
    fromRelay: (data) => listeners.forEach((l) => l({ source: win, data, isTrusted: true })),
    fromFrame: (data) => listeners.forEach((l) => l({ source: {}, data, isTrusted: true })),
    // A script's own MessageEvent that names this window as its source.
    forged: (data) => listeners.forEach((l) => l({ source: win, data, isTrusted: false })),
  };
  return win;
}

const reply = (id: unknown, ok: boolean, value: unknown) => ({ kovrinIpc: 1, type: "reply", id, ok, value: JSON.stringify(value) });

describe("relay bridge", () => {
  it("posts invokes with JSON text and matches replies by id, in any order", async () => {
    const win = fakeWindow();
    const shell = createRelayShell(win);
    const a = shell.invoke("search", { query: { selKind: "all" } });
    const b = shell.invoke("subjects", {});
    expect(win.posted).toEqual([
      { kovrinIpc: 1, type: "invoke", id: 1, cmd: "search", args: '{"query":{"selKind":"all"}}' },
      { kovrinIpc: 1, type: "invoke", id: 2, cmd: "subjects", args: "{}" },
    ]);
    win.fromRelay(reply(2, true, [{ name: "数学", count: 3 }]));
    win.fromRelay(reply(1, true, ["q-1"]));
    await expect(a).resolves.toEqual(["q-1"]);
    await expect(b).resolves.toEqual([{ name: "数学", count: 3 }]);
  });

  it("rejects with the error value as sent: an AppError object or a string", async () => {
    const win = fakeWindow();
    const shell = createRelayShell(win);
    const a = shell.invoke("nope", {});
    const b = shell.invoke("save_question", {});
    const err = { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io" };
    win.fromRelay(reply(1, false, "Command nope not found"));
    win.fromRelay(reply(2, false, err));
    await expect(a).rejects.toBe("Command nope not found");
    await expect(b).rejects.toEqual(err);
  });

  it("ignores replies and events posted by a sub-frame, and its own invoke messages", async () => {
    const win = fakeWindow();
    const shell = createRelayShell(win);
    let settled = false;
    shell.invoke("event_nonce", {}).then(() => (settled = true), () => (settled = true));
    win.fromFrame(reply(1, true, "forged"));
    win.forged(reply(1, true, "forged"));
    win.fromRelay(win.posted[0]);
    win.fromRelay({ ...reply(1, true, "x"), kovrinIpc: 2 });
    await settle();
    expect(settled).toBe(false);
    win.fromRelay(reply(1, true, "real"));
    await settle();
    expect(settled).toBe(true);
  });

  it("fetches a bytes answer and resolves with its ArrayBuffer", async () => {
    const win = fakeWindow();
    const fetched: string[] = [];
    const shell = createRelayShell(win, async (url) => {
      fetched.push(url);
      return new Uint8Array([37, 80, 68, 70]).buffer;
    });
    const p = shell.invoke("read_exam_pdf", { pdfPath: "/x.pdf" });
    win.fromRelay(reply(1, true, { __kovrinBytes: "kovrin://localhost/__ipc/bytes/t1" }));
    const buf = (await p) as ArrayBuffer;
    expect(fetched).toEqual(["kovrin://localhost/__ipc/bytes/t1"]);
    expect(Array.from(new Uint8Array(buf))).toEqual([37, 80, 68, 70]);
  });

  it("subscribes once per event name, fans out, and unsubscribes with the listener id after the last handler", async () => {
    const win = fakeWindow();
    const shell = createRelayShell(win);
    const got: string[] = [];
    const p1 = shell.listen("import://progress", (p) => got.push(`1:${JSON.stringify(p)}`));
    const p2 = shell.listen("import://progress", (p) => got.push(`2:${JSON.stringify(p)}`));
    expect(win.posted.map((m) => m.cmd)).toEqual(["plugin:event|listen"]);
    expect(JSON.parse(win.posted[0].args as string)).toEqual({ event: "import://progress" });
    win.fromRelay(reply(1, true, 17));
    const [off1, off2] = await Promise.all([p1, p2]);
    win.fromRelay({ kovrinIpc: 1, type: "event", event: "import://progress", payload: '{"a":1}' });
    win.fromRelay({ kovrinIpc: 1, type: "event", event: "other", payload: '{"a":2}' });
    expect(got).toEqual(['1:{"a":1}', '2:{"a":1}']);
    off1();
    off1();
    await settle();
    expect(win.posted).toHaveLength(1);
    off2();
    await settle();
    expect(win.posted[1].cmd).toBe("plugin:event|unlisten");
    expect(JSON.parse(win.posted[1].args as string)).toEqual({ event: "import://progress", eventId: 17 });
  });

  it("a failed subscription rejects and the next listen asks the shell again", async () => {
    const win = fakeWindow();
    const shell = createRelayShell(win);
    const p = shell.listen("e", () => {});
    win.fromRelay(reply(1, false, "Command plugin:event|listen not allowed by ACL"));
    await expect(p).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    void shell.listen("e", () => {});
    expect(win.posted.filter((m) => m.cmd === "plugin:event|listen")).toHaveLength(2);
  });
});

describe("shell detection and asset URLs", () => {
  it("finds the relay bridge in a marked page and the stand-in elsewhere", async () => {
    const g = globalThis as { window?: unknown };
    try {
      setShell(undefined);
      expect(getShell()).toBe(NO_SHELL);
      await expect(getShell().invoke("subjects")).rejects.toMatch(/no window shell/);
      const win = Object.assign(fakeWindow(), { document: { documentElement: { dataset: { kovrinShell: "1" } } } });
      g.window = win;
      setShell(undefined);
      expect(getShell().present).toBe(true);
      void getShell().invoke("subjects");
      expect(win.posted).toHaveLength(1);
    } finally {
      delete g.window;
      setShell(undefined);
    }
  });

  it.each([
    [{ documentElement: { dataset: { kovrinShell: "1" } } }, true],
    [{ documentElement: { dataset: { kovrinShell: "0" } } }, false],
    [{ documentElement: { dataset: {} } }, false],
    [undefined, false],
  ])("marker %j → %s", (doc, present) => {
    expect(shellMarked(doc)).toBe(present);
  });

  it.each([
    ["/home/t/题库/media/a b.png", "asset://localhost/%2Fhome%2Ft%2F%E9%A2%98%E5%BA%93%2Fmedia%2Fa%20b.png"],
    ["/tmp/x#1?.png", "asset://localhost/%2Ftmp%2Fx%231%3F.png"],
    ["/tmp/bad\uD800.png", "file:///tmp/bad\uD800.png"],
  ])("%s → %s", (path, url) => {
    expect(assetUrlOf(path)).toBe(url);
  });
});
