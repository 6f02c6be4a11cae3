import { afterEach, describe, expect, it, vi } from "vitest";
import type { MediaIntegrityReport } from "../ipc/generated/commands";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import type { ScanReport } from "../shared/backend";
import { LibraryController, SEARCH_DEBOUNCE_MS, type LibraryDeps } from "./library";
import { migrateOldLibraryKey, moveLibraryState } from "../shared/storage";
import { memoryStore } from "../shared/testing";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** The media check of every opened library: one broken reference. */
const MEDIA: MediaIntegrityReport = { broken: 1, invalid: 0, orphan: 0, brokenExamples: ["a.png"], invalidExamples: [], orphanExamples: [] };

/** A scan that found `count` questions and nothing to report. */
const report = (count: number): ScanReport => ({ count, skipped: 0, duplicateId: 0, invalidUtf8Files: [] });

function deps(store: ReturnType<typeof memoryStore>, over: Partial<LibraryDeps> = {}) {
  const back = new FakeBackend({
    ensure_media_db: () => ({ objects: 0, refs: 0 }),
    scan_media_integrity: () => MEDIA,
    list_libraries: ({ paths }) => paths.map((path) => ({ path, meta: null, error: null })),
    read_library: ({ path }) => ({ schema: "kovrin.library/1", id: path, name: path, subject: "数学", stage: "高中", createdAt: "2026-01-01T00:00:00Z" }),
  });
  const calls = back.calls;
  const d: LibraryDeps = {
    store,
    shell: true,
    invoke: back.invoke,
    scan: vi.fn((path: string) => Promise.resolve({ count: path.length, skipped: 2, duplicateId: 1, invalidUtf8Files: ["a.kvq"] } as ScanReport)),
    capture: vi.fn(),
    scanFailedToast: vi.fn(),
    warn: vi.fn(),
    ...over,
  };
  return { d, calls };
}

describe("the old single-path key", () => {
  it("is taken over once when the history is empty, and removed", () => {
    const store = memoryStore({ "kv-libpath": JSON.stringify("/home/t/旧题库") });
    expect(migrateOldLibraryKey(store)).toEqual(["/home/t/旧题库"]);
    expect(store.data.has("kv-libpath")).toBe(false);
    expect(store.data.get("kv-libpath-history")).toBe(JSON.stringify(["/home/t/旧题库"]));
    // A second start finds the history and no old key.
    expect(migrateOldLibraryKey(store)).toEqual(["/home/t/旧题库"]);
  });

  it("is left alone while the history holds a library", () => {
    const store = memoryStore({ "kv-libpath": '"/old"', "kv-libpath-history": '["/new"]' });
    expect(migrateOldLibraryKey(store)).toEqual(["/new"]);
    expect(store.data.get("kv-libpath")).toBe('"/old"');
  });

  it.each([['""'], ["42"], ["null"]])("an unusable old value %s is removed without a history", (raw) => {
    const store = memoryStore({ "kv-libpath": raw });
    expect(migrateOldLibraryKey(store)).toEqual([]);
    expect(store.data.has("kv-libpath")).toBe(false);
    expect(store.data.has("kv-libpath-history")).toBe(false);
  });

  it("the start opens that library once and the old key is gone", async () => {
    const store = memoryStore({ "kv-libpath": '"/lib/a"' });
    const { d } = deps(store);
    const lib = new LibraryController(d);
    await lib.start();
    expect(d.scan).toHaveBeenCalledTimes(1);
    expect(d.scan).toHaveBeenCalledWith("/lib/a");
    expect(lib.state().loaded).toBe(true);
    expect(store.data.has("kv-libpath")).toBe(false);
    // The next page life reads only the history.
    const again = new LibraryController(deps(store).d);
    expect(again.state().history).toEqual(["/lib/a"]);
  });
});

describe("opening a library", () => {
  it("scans, prepares the media, takes the counts and resets the browse state", async () => {
    const store = memoryStore({ "kv-libpath-history": JSON.stringify(["/x", "/b", "/c", "/d", "/e", "/f", "/g", "/h"]) });
    const { d, calls } = deps(store);
    const lib = new LibraryController(d);
    lib.setSearchText("函数");
    lib.setBrowse({ typeFilter: "单选题", selectedQuestion: "q1" });
    await lib.open("/b");
    const s = lib.state();
    expect(s.loaded && !s.busy).toBe(true);
    expect(s.questionCount).toBe(2);
    expect(s.skipped).toEqual({ missingId: 2, duplicateId: 1 });
    expect(s.invalidUtf8Files).toEqual(["a.kvq"]);
    expect(s.mediaReport).toEqual(MEDIA);
    expect(s.browse).toMatchObject({ selection: { kind: "all" }, selectedQuestion: null, searchText: "", query: "", typeFilter: "全部" });
    expect(d.capture).toHaveBeenCalledWith("library.opened", { questionCount: 2 });
    expect(calls.map(([n]) => n).slice(0, 2)).toEqual(["ensure_media_db", "scan_media_integrity"]);
    expect(calls[0][1]).toEqual({ library: "/b" });
    expect(s.history).toEqual(["/b", "/x", "/c", "/d", "/e", "/f", "/g", "/h"]);
    await lib.open("/new");
    expect(lib.state().history).toEqual(["/new", "/b", "/x", "/c", "/d", "/e", "/f", "/g"]);
    expect(calls).toContainEqual(["list_libraries", { paths: lib.state().history }]);
    expect(calls.at(-1)).toEqual(["read_library", { path: "/new" }]);
  });

  it("an older opening that finishes late changes nothing", async () => {
    const slow = deferred<ScanReport>();
    const store = memoryStore();
    const { d } = deps(store, {
      scan: vi.fn((p: string) => (p === "/slow" ? slow.promise : Promise.resolve(report(7)))),
    });
    const lib = new LibraryController(d);
    const first = lib.open("/slow");
    await lib.open("/fast");
    slow.resolve(report(99));
    await first;
    expect(lib.state().path).toBe("/fast");
    expect(lib.state().questionCount).toBe(7);
    expect(lib.state().history).toEqual(["/fast"]);
    expect(d.capture).toHaveBeenCalledTimes(1);
  });

  it("a failure keeps the detail; a folder that is no library leaves the history", async () => {
    const store = memoryStore({ "kv-libpath-history": '["/ok","/nolib"]' });
    const { d } = deps(store, {
      scan: vi.fn((p: string) =>
        p === "/ok"
          ? Promise.resolve(report(1))
          : Promise.reject({ kind: "command", code: "E_CMD_NOT_LIBRARY_ROOT", messageKey: "errors.cmd.notLibraryRoot", detail: "不是题库根目录" }),
      ),
    });
    const lib = new LibraryController(d);
    await lib.open("/nolib");
    expect(lib.state().error).toBe("不是题库根目录");
    expect(lib.state().history).toEqual(["/ok"]);
    expect(d.scanFailedToast).not.toHaveBeenCalled();
    await lib.open("/ok");
    d.scan = vi.fn(() => Promise.reject("E-CMD-IO: 读取失败"));
    await lib.open("/ok");
    expect(d.scanFailedToast).toHaveBeenCalledWith("E-CMD-IO: 读取失败");
    // The loaded library stays, and so does its history entry.
    expect(lib.state().loaded).toBe(true);
    expect(lib.state().history).toEqual(["/ok"]);
  });

  it("the search text reaches the query 160 ms after the last keystroke", () => {
    vi.useFakeTimers();
    const lib = new LibraryController(deps(memoryStore()).d);
    lib.setSearchText("函");
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS - 10);
    lib.setSearchText("函数");
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS - 1);
    expect(lib.state().browse.query).toBe("");
    vi.advanceTimersByTime(1);
    expect(lib.state().browse.query).toBe("函数");
  });
  afterEach(() => vi.useRealTimers());
});

describe("a library that moved", () => {
  it("takes its basket, collapsed folders and dismissed notices along", () => {
    const store = memoryStore({
      "kv-basket-by-library": JSON.stringify({ "/old": ["q1", "q2"], "/new": ["q2", "q3"], "/other": ["z"] }),
      "kv-folder-collapsed-by-library": JSON.stringify({ "/old": ["f1"] }),
      "kv-skip-dismissed": JSON.stringify({ "/old": { missingId: 3 }, "/new": { missingId: 1 } }),
    });
    const warn = vi.fn();
    moveLibraryState(store, "/old", "/new", warn);
    expect(JSON.parse(store.data.get("kv-basket-by-library")!)).toEqual({ "/new": ["q2", "q3", "q1"], "/other": ["z"] });
    expect(JSON.parse(store.data.get("kv-folder-collapsed-by-library")!)).toEqual({ "/new": ["f1"] });
    // The new path already had its own notice: nothing moves.
    expect(JSON.parse(store.data.get("kv-skip-dismissed")!)).toEqual({ "/old": { missingId: 3 }, "/new": { missingId: 1 } });
    expect(warn).not.toHaveBeenCalled();
  });

  it("a failed write is logged with the key", () => {
    const store = memoryStore({ "kv-basket-by-library": JSON.stringify({ "/old": ["q1"] }) });
    store.setItem = () => {
      throw new Error("QuotaExceededError");
    };
    const warn = vi.fn();
    moveLibraryState(store, "/old", "/new", warn);
    expect(warn).toHaveBeenCalledWith("persist scoped store failed", { error: "QuotaExceededError", key: "kv-basket-by-library" });
  });

  it("the history replaces the old path", async () => {
    const store = memoryStore({ "kv-libpath-history": '["/a","/old","/new"]', "kv-skip-dismissed": '{"/old":1}' });
    const lib = new LibraryController(deps(store).d);
    lib.moved("/old", "/new");
    expect(lib.state().history).toEqual(["/a", "/new"]);
    expect(JSON.parse(store.data.get("kv-skip-dismissed")!)).toEqual({ "/new": 1 });
  });
});

describe("an index rebuild", () => {
  it("replaces the counts and the banners' numbers with the rebuild's and has the views read again", async () => {
    const store = memoryStore();
    const { d } = deps(store);
    const lib = new LibraryController(d);
    await lib.open("/lib");
    expect(lib.state().skipped).toEqual({ missingId: 2, duplicateId: 1 });
    const epoch = lib.state().browse.cacheEpoch;
    lib.rebuilt({ count: 9, skipped: 0, duplicateId: 0, invalidUtf8Files: [] });
    expect(lib.state().questionCount).toBe(9);
    expect(lib.state().skipped).toEqual({ missingId: 0, duplicateId: 0 });
    expect(lib.state().invalidUtf8Files).toEqual([]);
    expect(lib.state().browse.cacheEpoch).toBe(epoch + 1);
  });

  it("changes nothing while no library is open", () => {
    const lib = new LibraryController(deps(memoryStore()).d);
    lib.rebuilt({ count: 9, skipped: 3, duplicateId: 0, invalidUtf8Files: [] });
    expect(lib.state().skipped).toEqual({ missingId: 0, duplicateId: 0 });
    expect(lib.state().loaded).toBe(false);
  });
});
