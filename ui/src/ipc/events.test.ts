import { describe, expect, it, vi } from "vitest";
import { EventAuth, ListenerScope, listenDragDrop, refusalOf } from "./events";
import { FakeShell, settle } from "./testing/fakeShell";

const NONCE = "n-0123456789abcdef";

function setup(fetchNonce: () => Promise<unknown> = async () => NONCE) {
  const shell = new FakeShell();
  const warnings: { level: string; message: string; fields?: Record<string, unknown> }[] = [];
  const fetch = vi.fn(fetchNonce);
  const auth = new EventAuth({
    shell: () => shell,
    fetchNonce: fetch,
    log: (level, message, fields) => warnings.push({ level, message, fields }),
  });
  return { shell, warnings, fetch, auth };
}

describe("authenticated listening", () => {
  it.each([
    ["an array", [{ __nonce: NONCE }], "not-object"],
    ["null", null, "not-object"],
    ["a string", "hello", "not-object"],
    ["a number", 7, "not-object"],
    ["no nonce", { status: "success" }, "missing-nonce"],
    ["a number nonce", { __nonce: 42 }, "missing-nonce"],
    ["a null nonce", { __nonce: null }, "missing-nonce"],
    ["a wrong nonce", { __nonce: "n-other" }, "nonce-mismatch"],
    ["the nonce with other case", { __nonce: NONCE.toUpperCase() }, "nonce-mismatch"],
  ])("drops a payload with %s (%s) and warns once per event name", async (_label, payload, reason) => {
    const { shell, warnings, auth } = setup();
    const got: unknown[] = [];
    await auth.listen("import://progress", (p) => got.push(p));
    await auth.listen("auth://login-result", (p) => got.push(p));
    for (let i = 0; i < 3; i++) shell.emit("import://progress", payload);
    shell.emit("auth://login-result", payload);
    expect(got).toEqual([]);
    expect(warnings).toEqual([
      { level: "warn", message: "[event-auth] dropped unauthenticated event", fields: { event: "import://progress", reason } },
      { level: "warn", message: "[event-auth] dropped unauthenticated event", fields: { event: "auth://login-result", reason } },
    ]);
    expect(refusalOf(payload, NONCE)).toBe(reason);
  });

  it("hands on a good payload without its nonce, also after refusals", async () => {
    const { shell, warnings, auth } = setup();
    const got: unknown[] = [];
    await auth.listen("library://scan-result", (p) => got.push(p));
    shell.emit("library://scan-result", { requestId: "r1" });
    shell.emit("library://scan-result", { __nonce: NONCE, requestId: "r1", status: "success" });
    expect(got).toEqual([{ requestId: "r1", status: "success" }]);
    expect(warnings).toHaveLength(1);
  });

  it("asks for the nonce once, shared by listeners registered at the same time", async () => {
    const { fetch, auth } = setup();
    await Promise.all([auth.listen("a", () => {}), auth.listen("b", () => {}), auth.listen("c", () => {})]);
    await auth.listen("d", () => {});
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it("asks again after a failed event_nonce; the failing registration rejects and registers nothing", async () => {
    let calls = 0;
    const { shell, fetch, auth } = setup(async () => {
      calls++;
      if (calls === 1) throw { kind: "command", code: "E-CMD-LOCK", messageKey: "errors.cmd.lock" };
      return NONCE;
    });
    await expect(auth.listen("import://progress", () => {})).rejects.toMatchObject({ code: "E-CMD-LOCK" });
    expect(shell.listenerCount("import://progress")).toBe(0);
    const got: unknown[] = [];
    await auth.listen("import://progress", (p) => got.push(p));
    shell.emit("import://progress", { __nonce: NONCE, stage: "staging" });
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(got).toEqual([{ stage: "staging" }]);
  });

  it("refuses a nonce answer that is not a string", async () => {
    const { auth } = setup(async () => null);
    await expect(auth.listen("x", () => {})).rejects.toMatch(/not a string/);
  });

  it("the unlisten function stops deliveries", async () => {
    const { shell, auth } = setup();
    const got: unknown[] = [];
    const off = await auth.listen("e", (p) => got.push(p));
    off();
    shell.emit("e", { __nonce: NONCE });
    expect(got).toEqual([]);
    expect(shell.listenerCount("e")).toBe(0);
  });
});

describe("ListenerScope", () => {
  it("removes a registration that finishes after the screen went, at once", async () => {
    const { shell, auth } = setup();
    let release!: (v: string) => void;
    const slow = new EventAuth({ shell: () => shell, fetchNonce: () => new Promise((r) => (release = r)), log: () => {} });
    const scope = new ListenerScope();
    scope.add(auth.listen("early", () => {}));
    scope.add(slow.listen("late", () => {}));
    await settle();
    expect(shell.listenerCount("early")).toBe(1);
    scope.close();
    expect(shell.listenerCount("early")).toBe(0);
    release(NONCE);
    await settle();
    expect(shell.listenerCount("late")).toBe(0);
  });

  it("hands a failed registration to its error handler", async () => {
    const scope = new ListenerScope();
    const errors: unknown[] = [];
    scope.add(Promise.reject("nope"), (e) => errors.push(e));
    await settle();
    expect(errors).toEqual(["nope"]);
  });
});

describe("drag-and-drop", () => {
  it("reads the shell's payloads without a nonce and skips malformed ones", async () => {
    const shell = new FakeShell();
    const got: unknown[] = [];
    await listenDragDrop((e) => got.push(e), shell);
    shell.emit("kovrin://drag-drop", { type: "drop", paths: ["/a.docx", 3, "/b.pdf"], position: { x: 4, y: 5 } });
    shell.emit("kovrin://drag-drop", { type: "hover", paths: [] });
    shell.emit("kovrin://drag-drop", null);
    shell.emit("kovrin://drag-drop", { type: "leave" });
    expect(got).toEqual([
      { type: "drop", paths: ["/a.docx", "/b.pdf"], position: { x: 4, y: 5 } },
      { type: "leave", paths: [], position: { x: 0, y: 0 } },
    ]);
  });

  it("registers nothing outside the shell", async () => {
    const shell = new FakeShell();
    shell.present = false;
    const off = await listenDragDrop(() => {}, shell);
    off();
    expect(shell.listenerCount("kovrin://drag-drop")).toBe(0);
  });
});
