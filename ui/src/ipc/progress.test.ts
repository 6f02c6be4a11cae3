import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Payload } from "./events";
import { isBatchTerminal, listenBatchProgress, listenImportProgress, PROGRESS_CLEAR_MS, type BatchProgress } from "./progress";
import { startLogin, LOGIN_TIMEOUT_MS } from "./login";
import type { Unlisten } from "./shell";

function fakeListen() {
  const handlers = new Map<string, (p: Payload) => void>();
  const listen = async (event: string, handler: (p: Payload) => void): Promise<Unlisten> => {
    handlers.set(event, handler);
    return () => void handlers.delete(event);
  };
  return { listen, emit: (event: string, p: Payload) => handlers.get(event)?.(p), handlers };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("import progress", () => {
  it("ignores manual saves, shows every other delivery, and clears 4000 ms after a terminal one", async () => {
    const f = fakeListen();
    const shown: unknown[] = [];
    await listenImportProgress((p) => shown.push(p?.stage ?? "cleared"), { listen: f.listen });
    f.emit("import://progress", { stage: "extracting", status: "running" });
    f.emit("import://progress", { intent: "manual_save", stage: "staging", status: "completed" });
    f.emit("import://progress", { stage: "staging", status: "completed", candidateCount: 4 });
    expect(shown).toEqual(["extracting", "staging"]);
    vi.advanceTimersByTime(PROGRESS_CLEAR_MS - 1);
    expect(shown).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual(["extracting", "staging", "cleared"]);
  });

  it("a delivery before the clear cancels it", async () => {
    const f = fakeListen();
    const shown: unknown[] = [];
    await listenImportProgress((p) => shown.push(p?.stage ?? "cleared"), { listen: f.listen });
    f.emit("import://progress", { stage: "failed", status: "failed" });
    vi.advanceTimersByTime(3000);
    f.emit("import://progress", { stage: "collecting", status: "running" });
    vi.advanceTimersByTime(10_000);
    expect(shown).toEqual(["failed", "collecting"]);
  });

  it("logs a warning when the listener cannot be registered", async () => {
    const lines: string[] = [];
    const log = (level: string, message: string) => lines.push(`${level} ${message}`);
    const fail = () => Promise.reject("no nonce");
    await listenImportProgress(() => {}, { listen: fail, log });
    await listenBatchProgress(() => {}, () => {}, { listen: fail, log });
    expect(lines).toEqual(["warn [import progress] listener registration failed", "warn [import batch progress] listener registration failed"]);
  });
});

describe("batch progress", () => {
  it.each<[BatchProgress, boolean]>([
    [{ status: "processing", fileIndex: 2, totalFiles: 3 }, false],
    [{ status: "completed", fileIndex: 2, totalFiles: 3 }, true],
    [{ status: "failed", fileIndex: 1, totalFiles: 3 }, false],
    [{ status: "failed", fileIndex: 4, totalFiles: 3 }, true],
    [{ status: "completed", fileIndex: 0, totalFiles: 1 }, true],
    [{ status: "completed", fileIndex: 0 }, false],
  ])("%j terminal: %s", (p, terminal) => {
    expect(isBatchTerminal(p)).toBe(terminal);
  });

  it("runs the follow-up at the terminal delivery and clears later", async () => {
    const f = fakeListen();
    const shown: unknown[] = [];
    const finished: unknown[] = [];
    await listenBatchProgress((p) => shown.push(p?.fileIndex ?? "cleared"), (p) => finished.push(p.batchId), { listen: f.listen });
    f.emit("import://batch-progress", { batchId: "b1", status: "processing", fileIndex: 0, totalFiles: 2 });
    f.emit("import://batch-progress", { batchId: "b1", status: "completed", fileIndex: 1, totalFiles: 2 });
    expect(finished).toEqual(["b1"]);
    vi.advanceTimersByTime(PROGRESS_CLEAR_MS);
    expect(shown).toEqual([0, 1, "cleared"]);
  });
});

describe("login result", () => {
  function loginHarness(startFails = false) {
    const f = fakeListen();
    const order: string[] = [];
    const deps = {
      listen: async (event: string, h: (p: Payload) => void) => {
        order.push("listen");
        return f.listen(event, h);
      },
      start: async () => {
        order.push("start");
        if (startFails) throw "E-AUTH-BROWSER";
      },
      timers: { set: (fn: () => void, ms: number) => setTimeout(fn, ms), clear: (h: unknown) => clearTimeout(h as number) },
    };
    return { f, deps, order };
  }

  it("takes only the first result and removes the listener", async () => {
    const { f, deps, order } = loginHarness();
    const p = startLogin(deps);
    await vi.advanceTimersByTimeAsync(0);
    f.emit("auth://login-result", { status: "success", session: { user: "a" } });
    f.emit("auth://login-result", { status: "failed", error: "late" });
    await expect(p).resolves.toEqual({ kind: "success", session: { user: "a" } });
    expect(order).toEqual(["listen", "start"]);
    expect(f.handlers.size).toBe(0);
  });

  it("another status is a failure with its error", async () => {
    const { f, deps } = loginHarness();
    const p = startLogin(deps);
    await vi.advanceTimersByTimeAsync(0);
    f.emit("auth://login-result", { status: "cancelled", error: { kind: "external", code: "E-AUTH" } });
    await expect(p).resolves.toEqual({ kind: "failed", error: { kind: "external", code: "E-AUTH" } });
  });

  it("ends with a time-out after 120,000 ms without a result", async () => {
    const { f, deps } = loginHarness();
    const p = startLogin(deps);
    await vi.advanceTimersByTimeAsync(LOGIN_TIMEOUT_MS - 1);
    let done = false;
    void p.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(p).resolves.toEqual({ kind: "timeout" });
    expect(f.handlers.size).toBe(0);
  });

  it("a failing auth_start_login rejects and removes the listener", async () => {
    const { f, deps } = loginHarness(true);
    await expect(startLogin(deps)).rejects.toBe("E-AUTH-BROWSER");
    expect(f.handlers.size).toBe(0);
  });
});
