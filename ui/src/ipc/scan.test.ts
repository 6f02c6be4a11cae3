import { describe, expect, it } from "vitest";
import type { Payload } from "./events";
import { scanLibrary, type ScanDeps } from "./scan";
import { settle } from "./testing/fakeShell";

const REPORT = { count: 12, skipped: 1, duplicateId: [], invalidUtf8Files: [] };

function harness(opts: { listenFails?: boolean } = {}) {
  let deliver: ((p: Payload) => void) | undefined;
  let answer!: { resolve: (id: unknown) => void; reject: (e: unknown) => void };
  const captured: [string, Record<string, unknown>][] = [];
  let t = 1000;
  let removed = 0;
  const order: string[] = [];
  const deps: ScanDeps = {
    listen: async (_event, handler) => {
      order.push("listen");
      if (opts.listenFails) throw "listen refused";
      deliver = handler;
      return () => {
        removed++;
        deliver = undefined;
      };
    },
    startScan: (path) => {
      order.push(`scan ${path}`);
      return new Promise((resolve, reject) => (answer = { resolve, reject }));
    },
    capture: (event, properties) => captured.push([event, properties]),
    now: () => t,
  };
  return {
    deps,
    emit: (p: Payload) => deliver?.(p),
    answer: () => answer,
    captured,
    order,
    removed: () => removed,
    advance: (ms: number) => (t += ms),
  };
}

describe("scan request correlation", () => {
  it("registers the listener before calling scan_library", async () => {
    const h = harness();
    void scanLibrary("/lib", h.deps);
    await settle();
    expect(h.order).toEqual(["listen", "scan /lib"]);
  });

  it("a result that arrives before the request id still completes the request", async () => {
    const h = harness();
    const p = scanLibrary("/lib", h.deps);
    await settle();
    h.emit({ requestId: "other", status: "success", report: { ...REPORT, count: 99 } });
    h.emit({ requestId: "r-7", status: "success", report: REPORT });
    h.advance(250);
    h.answer().resolve("r-7");
    await expect(p).resolves.toEqual(REPORT);
    expect(h.removed()).toBe(1);
    expect(h.captured).toEqual([["library.scanned", { questionCount: 12, durationMs: 250 }]]);
  });

  it("a result with another request id does not complete it; the matching one later does", async () => {
    const h = harness();
    let done = false;
    const p = scanLibrary("/lib", h.deps).finally(() => (done = true));
    await settle();
    h.answer().resolve("r-1");
    await settle();
    h.emit({ requestId: "r-2", status: "success", report: REPORT });
    await settle();
    expect(done).toBe(false);
    h.emit({ requestId: "r-1", status: "success", report: { ...REPORT, count: 3 } });
    await expect(p).resolves.toMatchObject({ count: 3 });
  });

  it("a failed scan rejects with its error and reports error.occurred with that error's code", async () => {
    const h = harness();
    const p = scanLibrary("/lib", h.deps);
    await settle();
    h.answer().resolve("r-1");
    await settle();
    const error = { kind: "command", code: "E-CMD-NOT-LIBRARY-ROOT", messageKey: "errors.cmd.notLibraryRoot" };
    h.emit({ requestId: "r-1", status: "error", error });
    await expect(p).rejects.toBe(error);
    expect(h.captured).toEqual([["error.occurred", { code: "E-CMD-NOT-LIBRARY-ROOT", kind: "command" }]]);
    expect(h.removed()).toBe(1);
  });

  it("a success without a report counts as a failure", async () => {
    const h = harness();
    const p = scanLibrary("/lib", h.deps);
    await settle();
    h.answer().resolve("r-1");
    await settle();
    h.emit({ requestId: "r-1", status: "success" });
    await expect(p).rejects.toBeUndefined();
  });

  it("a failing scan_library call removes the listener and rejects with that failure", async () => {
    const h = harness();
    const p = scanLibrary("/lib", h.deps);
    await settle();
    h.answer().reject("该题库已经在重建索引中");
    await expect(p).rejects.toBe("该题库已经在重建索引中");
    expect(h.removed()).toBe(1);
  });

  it("a failing registration rejects without calling scan_library", async () => {
    const h = harness({ listenFails: true });
    await expect(scanLibrary("/lib", h.deps)).rejects.toBe("listen refused");
    expect(h.order).toEqual(["listen"]);
  });
});
