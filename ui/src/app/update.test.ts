import { describe, expect, it, vi } from "vitest";
import { UpdaterUnavailable, type FoundUpdate, type UpdateDownloadEvent } from "../shared/backend";
import { downloadPercent, UpdateController, type UpdateDeps } from "./update";

function fakeUpdate(over: Partial<FoundUpdate> = {}): FoundUpdate {
  return {
    version: "0.8.0",
    download: vi.fn(async (on: (e: UpdateDownloadEvent) => void) => {
      on({ event: "Started", data: { contentLength: 400 } });
      on({ event: "Progress", data: { chunkLength: 100 } });
      on({ event: "Progress", data: { chunkLength: 300 } });
      on({ event: "Finished" });
    }),
    install: vi.fn(async () => undefined),
    ...over,
  };
}

function controller(over: Partial<UpdateDeps> = {}) {
  const deps: UpdateDeps = {
    check: vi.fn(async () => fakeUpdate()),
    prepareForUpdate: vi.fn(async () => null),
    relaunch: vi.fn(async () => undefined),
    notifyDownloaded: vi.fn(),
    log: vi.fn(),
    ...over,
  };
  const c = new UpdateController(deps);
  const seen: string[] = [];
  c.subscribe(() => {
    const s = c.state();
    seen.push(s.kind === "downloading" ? `downloading ${s.pct}` : s.kind);
  });
  return { c, deps, seen };
}

describe("the update states", () => {
  it("an update found is downloaded without asking; installing and relaunching each need a click", async () => {
    const { c, deps, seen } = controller();
    await c.checkNow();
    expect(seen).toEqual(["checking", "downloading 0", "downloading 0", "downloading 25", "downloading 100", "downloaded"]);
    expect(deps.notifyDownloaded).toHaveBeenCalledWith("0.8.0");
    expect(deps.prepareForUpdate).not.toHaveBeenCalled();
    await c.smartClick();
    expect(c.state()).toEqual({ kind: "ready", version: "0.8.0" });
    expect(deps.prepareForUpdate).toHaveBeenCalledTimes(1);
    expect(deps.relaunch).not.toHaveBeenCalled();
    await c.smartClick();
    expect(deps.relaunch).toHaveBeenCalledTimes(1);
  });

  it("a second check while one runs is ignored, and so is a second install", async () => {
    let finish!: (u: FoundUpdate | null) => void;
    const { c, deps } = controller({ check: vi.fn(() => new Promise<FoundUpdate | null>((r) => (finish = r))) });
    const first = c.checkNow();
    await c.checkNow();
    expect(deps.check).toHaveBeenCalledTimes(1);
    const update = fakeUpdate({ install: vi.fn(() => new Promise<void>(() => undefined)) });
    finish(update);
    await first;
    void c.install();
    await Promise.resolve();
    void c.install();
    await Promise.resolve();
    expect(update.install).toHaveBeenCalledTimes(1);
    expect(c.state().kind).toBe("installing");
  });

  it.each([
    ["no update", async () => null, "up-to-date"],
    ["a failed check", async () => Promise.reject(new Error("offline")), "error"],
    ["no updater", async () => Promise.reject(new UpdaterUnavailable("missing")), "idle"],
  ])("%s gives %s", async (_name, check, kind) => {
    const { c } = controller({ check: vi.fn(check) });
    await c.checkNow();
    expect(c.state().kind).toBe(kind);
  });

  it("failures of download, install and relaunch are states that a click retries", async () => {
    const bad = fakeUpdate({ download: vi.fn(async () => Promise.reject(new Error("cut"))) });
    const { c, deps } = controller({ check: vi.fn(async () => bad) });
    await c.checkNow();
    expect(c.state()).toMatchObject({ kind: "error", stage: "download" });
    await c.smartClick();
    expect(deps.check).toHaveBeenCalledTimes(2);

    const flaky = fakeUpdate({ install: vi.fn().mockRejectedValueOnce(new Error("disk")).mockResolvedValue(undefined) });
    const second = controller({
      check: vi.fn(async () => flaky),
      prepareForUpdate: vi.fn(async () => Promise.reject(new Error("keyring"))),
      relaunch: vi.fn().mockRejectedValueOnce(new Error("no process facility")).mockResolvedValue(undefined),
    });
    await second.c.checkNow();
    await second.c.smartClick();
    expect(second.c.state()).toMatchObject({ kind: "install-error", version: "0.8.0" });
    await second.c.smartClick();
    expect(second.c.state().kind).toBe("ready");
    await second.c.smartClick();
    expect(second.c.state()).toMatchObject({ kind: "relaunch-error", version: "0.8.0" });
    await second.c.smartClick();
    expect(second.deps.relaunch).toHaveBeenCalledTimes(2);
  });

  it.each([
    [0, 400, 0],
    [1, 3, 33],
    [2, 3, 67],
    [500, 400, 100],
    [100, null, 0],
    [100, 0, 0],
  ])("%d of %s is %d %%", (received, total, pct) => {
    expect(downloadPercent(received, total)).toBe(pct);
  });
});
