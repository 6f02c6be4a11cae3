// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { FakeBackend, type CommandHandlers } from "../ipc/testing/fakeInvoke";
import { candidateQuestion, inboxItem } from "../ipc/testing/records";
import type { FolderNode } from "../ipc/generated/commands";
import { memoryStore } from "../shared/testing";
import { startPaneSizes } from "./Workspace";
import {
  createLibrary,
  dismissSkipBanner,
  folderDrop,
  historyEntries,
  loadCounts,
  loadServerStatus,
  loadSidebarData,
  skipBannerShown,
  topLevelDrop,
  syncAvailable,
  visibleEntries,
} from "./workspace";
import { facetsOf } from "../browser/facets";
import { flattenFolders, foldersOf } from "../browser/folders";

function fake(handlers: CommandHandlers) {
  const back = new FakeBackend(handlers);
  return { invoke: back.invoke, calls: back.calls };
}

describe("creating a library", () => {
  const notEmpty = { kind: "command", code: "E-LIB-DIR-NOT-EMPTY", messageKey: "errors.legacy.lib_dir_not_empty", detail: "目录非空" };

  it.each([
    ["an empty place", [false], null, { kind: "created", path: "/t/数学.library" }, [false]],
    ["a non-empty folder, agreed", [true, false], true, { kind: "created", path: "/t/数学.library" }, [false, true]],
    ["a non-empty folder, declined", [true], false, { kind: "declined" }, [false]],
  ] as const)("%s", async (_, refusals, answer, want, forces) => {
    let asked = 0;
    const left = [...refusals];
    const { invoke, calls } = fake({
      create_library: () => {
        if (left.shift()) throw notEmpty;
        return { path: "/t/数学.library", meta: { schema: "kovrin.library/1", id: "l1", name: "数学", subject: "其他", stage: "其他", createdAt: "2026-01-01T00:00:00Z" } };
      },
    });
    const got = await createLibrary(invoke, { location: "/t", name: "数学" }, async () => {
      asked++;
      return answer ?? false;
    });
    expect(got).toEqual(want);
    expect(asked).toBe(answer === null ? 0 : 1);
    expect(calls.map(([, args]) => args.force)).toEqual(forces);
    expect(calls[0][1]).toMatchObject({ location: "/t", name: "数学", subject: "其他", stage: "其他" });
  });

  it("another failure is not asked about and is reported", async () => {
    const { invoke } = fake({ create_library: () => Promise.reject({ code: "E-IO", detail: "磁盘已满" }) });
    let asked = false;
    const got = await createLibrary(invoke, { location: "/t", name: "x" }, async () => (asked = true));
    expect(got).toEqual({ kind: "failed", error: { code: "E-IO", detail: "磁盘已满" } });
    expect(asked).toBe(false);
  });
});

describe("the library history", () => {
  it("names, and marks gone those list_libraries reports without meta", () => {
    const libraries = [
      { path: "/a", meta: { name: "高一数学" }, error: null },
      { path: "/t/旧题库.library", meta: null, error: "不是题库：/t/旧题库.library/library.json 不存在" },
    ];
    expect(historyEntries(["/a", "/t/旧题库.library", "/c/物理题库"], libraries)).toEqual([
      { path: "/a", name: "高一数学", gone: false },
      { path: "/t/旧题库.library", name: "旧题库", gone: true },
      // Not answered yet: not gone.
      { path: "/c/物理题库", name: "物理题库", gone: false },
    ]);
  });
});

describe("the sidebar", () => {
  it("hides what the preferences hide, never 全部", () => {
    const store = memoryStore({ "kv-sidebar-hidden": JSON.stringify(["all", "community", "random"]) });
    expect(visibleEntries(store)).toEqual(["all", "unchaptered", "inbox", "analysis", "tags", "trash"]);
  });

  it("counts from search, facets and the trash; an absent inbox is left out, not 0", async () => {
    const { invoke, calls } = fake({
      search: ({ query }) => (query.selKind === "all" ? ["q1", "q2", "q3"] : ["q3"]),
      facets: () => ({ chapters: [], tags: [{ name: "函数", count: 2 }, { name: "几何", count: 1 }], sources: [], points: [], counts: { all: 3, unchaptered: 1, untagged: 0, trash: 1 } }),
    });
    expect(await loadCounts(invoke, "/lib", ["q9"])).toEqual({ all: 3, unchaptered: 1, tags: 2, trash: 1 });
    for (const [name, args] of calls) if (name === "search") expect((args.query as { excludeIds: string[] }).excludeIds).toEqual(["q9"]);
  });

  it("counts the inbox's questions, not its failed pages", async () => {
    const question = (id: string) => inboxItem({ id: `pending:${id}`, candidate: candidateQuestion({ item_id: id }) });
    const failedPage = inboxItem({ id: "ocr-page:j:0", origin: "ocr_page", status: "failed", page_index: 0, error: { code: "E-CMD-OCR-FAILED", message: "x", retryable: true, attempts: 0 } });
    const { invoke } = fake({ search: () => [], inbox_list: () => [question("a"), failedPage, question("b")] });
    expect((await loadCounts(invoke, "/lib", [])).inbox).toBe(2);
  });

  it("flattens the folder tree in pre-order, leaving out what is collapsed", () => {
    // The last entry breaks the reply's contract: it is left out, not shown.
    const tree = foldersOf({
      folders: [
        { id: "a", name: "甲", items: ["q1"], children: [{ id: "a1", name: "甲一", children: [{ id: "a11", name: "甲一一" }] }] },
        { id: "b", name: "乙" },
        { name: "没有 id" } as unknown as FolderNode,
      ],
    });
    const ids = (c: string[]) => flattenFolders(tree, new Set(c)).map((r) => `${r.node.id}@${r.depth}`);
    expect(ids([])).toEqual(["a@0", "a1@1", "a11@2", "b@0"]);
    expect(ids(["a1"])).toEqual(["a@0", "a1@1", "b@0"]);
    expect(ids(["a"])).toEqual(["a@0", "b@0"]);
  });

  it("flattens thousands of folders, as deep as the back end allows (63 levels)", () => {
    type N = { id: string; name: string; children: N[] };
    const folders: N[] = [];
    for (let c = 0; c < 80; c++) {
      const top: N = { id: `c${c}-0`, name: "0", children: [] };
      let node = top;
      for (let d = 1; d < 63; d++) node.children.push((node = { id: `c${c}-${d}`, name: `${d}`, children: [] }));
      folders.push(top);
    }
    const rows = flattenFolders(foldersOf({ folders }), new Set(["c1-0"]));
    expect(rows).toHaveLength(79 * 63 + 1);
    expect(rows[62]).toMatchObject({ depth: 62, hasChildren: false });
    expect(rows[63]).toMatchObject({ node: { id: "c1-0" }, collapsed: true });
  });
});

describe("the bottom bar and sync", () => {
  it("a build without the commands shows MCP, REST and sync unavailable", async () => {
    const { invoke } = fake({});
    expect(await loadServerStatus(invoke, "/lib")).toEqual({ mcp: { kind: "unavailable" }, rest: { kind: "unavailable" } });
    expect(await syncAvailable(invoke, "/lib")).toBe(false);
  });

  it("enabled servers show their call counts; another failure is not absence", async () => {
    const { invoke } = fake({
      mcp_get_settings: () => ({ enabled: true, transport: "stdio", http_bind: "127.0.0.1" }),
      mcp_call_count: () => 7,
      http_api_get_settings: () => {
        throw { code: "E-IO", detail: "Command http_api_get_settings not found" };
      },
      cloud_sync_status: () => {
        throw "Command cloud_sync_status not found (retry)";
      },
    });
    expect(await loadServerStatus(invoke, "/lib")).toEqual({ mcp: { kind: "on", calls: 7 }, rest: { kind: "failed" } });
    expect(await syncAvailable(invoke, "/lib")).toBe(true);
  });
});

describe("the skipped-files banner", () => {
  it("is dismissed per library and comes back when the counts change", () => {
    const store = memoryStore();
    expect(skipBannerShown(store, "/a", { missingId: 0, duplicateId: 0 })).toBe(false);
    expect(skipBannerShown(store, "/a", { missingId: 2, duplicateId: 1 })).toBe(true);
    dismissSkipBanner(store, "/a", { missingId: 2, duplicateId: 1 });
    expect(skipBannerShown(store, "/a", { missingId: 2, duplicateId: 1 })).toBe(false);
    expect(skipBannerShown(store, "/b", { missingId: 2, duplicateId: 1 })).toBe(true);
    expect(skipBannerShown(store, "/a", { missingId: 3, duplicateId: 1 })).toBe(true);
  });
});

describe("the panes at start", () => {
  const saved = { sidebar: 25, centre: 45, inspector: 30 };
  it.each([
    [1280, null, false, { sidebar: 18, centre: 52, inspector: 30 }],
    [1280, saved, false, saved],
    // A narrow window closes the sidebar whatever was saved, unless it is pinned.
    [780, saved, false, { sidebar: 0, centre: 100, inspector: 0 }],
    [780, saved, true, { sidebar: 25, centre: 75, inspector: 0 }],
    [1000, saved, false, { sidebar: 25, centre: 75, inspector: 0 }],
  ])("%i px, saved %j, left pinned %s", (width, s, left, want) => {
    expect(startPaneSizes(width, s, { left, right: false })).toEqual(want);
  });
});

describe("folderDrop", () => {
  // a ─ b ─ c, d at the top; q1 is in a.
  const node = (id: string, items: string[], children: ReturnType<typeof foldersOf> = []) => ({ id, name: id, items, children });
  const tree = [node("a", ["q1"], [node("b", [], [node("c", [])])]), node("d", [])];
  it.each([
    ["a question onto a folder that lacks it", "d", { question: "q1" }, { kind: "add", folderId: "d", qid: "q1" }],
    ["a question onto a folder that holds it", "a", { question: "q1" }, null],
    ["a folder onto another branch", "d", { folder: "b" }, { kind: "move", id: "b", newParentId: "d" }],
    ["a deep folder onto a top one", "d", { folder: "c" }, { kind: "move", id: "c", newParentId: "d" }],
    ["a folder onto itself", "b", { folder: "b" }, null],
    ["a folder onto its own child", "b", { folder: "a" }, null],
    ["a folder onto its own grandchild", "c", { folder: "a" }, null],
    ["a folder onto its present parent", "a", { folder: "b" }, null],
    ["an unknown folder", "d", { folder: "zz" }, null],
    ["onto an unknown folder", "zz", { question: "q1" }, null],
    ["nothing of ours", "d", {}, null],
  ] as const)("%s", (_, target, data, expected) => {
    expect(folderDrop(tree, target, data)).toEqual(expected);
  });
});

describe("topLevelDrop", () => {
  const node = (id: string, children: ReturnType<typeof foldersOf> = []) => ({ id, name: id, items: [], children });
  const tree = [node("a", [node("b", [node("c")])]), node("d")];
  it.each([
    ["a child folder", { folder: "b" }, { id: "b" }],
    ["a grandchild folder", { folder: "c" }, { id: "c" }],
    ["a folder already at the top", { folder: "d" }, null],
    ["an unknown folder", { folder: "zz" }, null],
    ["a question", { question: "q1" }, null],
    ["nothing of ours", {}, null],
  ] as const)("%s", (_, data, expected) => {
    expect(topLevelDrop(tree, data)).toEqual(expected);
  });
});

describe("facets", () => {
  it("reads chapters, tags, sources, points and the untagged count; leaves out what is no name", () => {
    const f = facetsOf({
      chapters: [{ path: "函数/一次函数", count: 2 }, { path: "", count: 1 }],
      tags: [{ name: "易错", count: 3 }, { name: 5, count: 1 }, { name: "<b>x</b>" }],
      sources: [{ name: "期中", count: 1 }],
      points: "wrong",
      counts: { all: 9, untagged: 4 },
    });
    expect(f).toEqual({
      chapters: [{ name: "函数/一次函数", count: 2 }],
      tags: [
        { name: "易错", count: 3 },
        { name: "<b>x</b>", count: 0 },
      ],
      sources: [{ name: "期中", count: 1 }],
      points: [],
      untagged: 4,
    });
    expect(facetsOf(null)).toEqual({ chapters: [], tags: [], sources: [], points: [], untagged: 0 });
  });

  it("a failing facets call gives counts without tags and no facets", async () => {
    const { invoke } = fake({
      search: () => ["q1"],
      facets: () => Promise.reject({ code: "E-CMD-IO", detail: "坏了" }),
    });
    expect(await loadSidebarData(invoke, "/lib", [])).toEqual({ counts: { all: 1, unchaptered: 1, trash: 0 }, facets: null });
  });
});
