// The workspace controller over a fake invoke: what a load reads and how a cancelled load's
// replies are dropped, the last good facets, the folder commands' arguments and answers,
// failures told once per library, the fresh state of a new library and the trash.
import { describe, expect, it, vi } from "vitest";
import { KEYS } from "../shared/storage";
import { memoryStore } from "../shared/testing";
import { readTrash } from "../browser/trash";
import type { FolderTree } from "../ipc/generated/commands";
import { FakeBackend, type CommandHandlers } from "../ipc/testing/fakeInvoke";
import { candidateQuestion, inboxItem } from "../ipc/testing/records";
import { WorkspaceController, type WorkspaceDeps } from "./workspaceController";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

const tree = (name: string): FolderTree => ({ folders: [{ id: "f1", name, items: [], children: [] }] });

function setup(handlers: CommandHandlers = {}, over: Partial<WorkspaceDeps> = {}) {
  const back = new FakeBackend({
    search: ({ query }) => (query.selKind === "all" ? ["q1", "q2", "q3"] : ["q3"]),
    facets: () => ({ tags: [{ name: "函数", count: 2 }], chapters: [], sources: [], points: [], counts: { all: 3, unchaptered: 1, untagged: 1, trash: 0 } }),
    inbox_list: () => [inboxItem({ id: "pending:i1", candidate: candidateQuestion({ item_id: "i1" }) })],
    folder_tree: () => tree("第一章"),
    mcp_get_settings: () => ({ enabled: true, transport: "stdio", http_bind: "127.0.0.1" }),
    mcp_call_count: () => 4,
    http_api_get_settings: () => ({ enabled: false, bind: "127.0.0.1" }),
    cloud_sync_status: () => ({ libraryUuid: "u", registered: true, syncedCount: 0, pendingCount: 0, pendingDeletions: [], unreadable: [] }),
    ...handlers,
  });
  const calls = back.calls;
  const store = memoryStore();
  const deps: WorkspaceDeps = {
    store,
    shell: true,
    path: "/lib",
    skipped: { missingId: 0, duplicateId: 0 },
    invoke: back.invoke,
    toast: vi.fn(),
    t: (key, params) => (params ? `${key} ${JSON.stringify(params)}` : key),
    width: 1600,
    online: true,
    ...over,
  };
  const ws = new WorkspaceController(deps);
  const callsOf = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);
  return { ws, deps, calls, callsOf, store };
}

describe("the workspace controller", () => {
  it("reads the counts without the trashed ids, the facets, the folders, the servers and sync", async () => {
    const { ws, callsOf } = setup();
    ws.load(["q9"]);
    await flush();
    expect(callsOf("search").map((a) => a!.query)).toEqual([
      { selKind: "all", typeFilter: "全部", query: "", excludeIds: ["q9"], sort: "" },
      { selKind: "unchaptered", typeFilter: "全部", query: "", excludeIds: ["q9"], sort: "" },
    ]);
    expect(callsOf("facets")).toEqual([{ excludeIds: ["q9"] }]);
    expect(callsOf("folder_tree")).toEqual([{ library: "/lib" }]);
    const s = ws.state();
    expect(s.counts).toEqual({ all: 3, unchaptered: 1, tags: 1, inbox: 1, trash: 1 });
    expect(s.facets?.tags).toEqual([{ name: "函数", count: 2 }]);
    expect(s.folders?.map((f) => f.name)).toEqual(["第一章"]);
    expect(s.servers).toEqual({ mcp: { kind: "on", calls: 4 }, rest: { kind: "off" } });
    expect(s.sync).toBe(true);
    expect(s.libraryTotal).toBe(3);
  });

  it("takes the library's total from the count of all when nothing is trashed", async () => {
    const { ws, callsOf } = setup();
    ws.load([]);
    await flush();
    expect(callsOf("search")).toHaveLength(2);
    expect(ws.state().libraryTotal).toBe(3);
  });

  it("drops the replies of a cancelled load, and loads nothing without a library or outside the shell", async () => {
    const slow = deferred<FolderTree>();
    const { ws, deps, calls } = setup({ folder_tree: () => slow.promise });
    const cancel = ws.load([]);
    cancel();
    slow.resolve(tree("旧"));
    await flush();
    expect(ws.state().folders).toBeNull();
    expect(ws.state().counts).toEqual({});
    expect(ws.state().servers).toBeNull();

    const before = calls.length;
    ws.bind({ ...deps, path: "" });
    ws.load([]);
    ws.bind({ ...deps, shell: false });
    ws.load([]);
    await flush();
    expect(calls.length).toBe(before);
  });

  it("the bottom bar's total follows the trash: it is the count of all without the trashed ids", async () => {
    const library = ["q1", "q2", "q3"];
    const { ws } = setup({
      search: ({ query }) => library.filter((id) => !(query.excludeIds ?? []).includes(id)),
    });
    ws.load([]);
    await flush();
    expect(ws.state().libraryTotal).toBe(3);
    ws.load(["q2"]);
    await flush();
    expect([ws.state().libraryTotal, ws.state().counts.all]).toEqual([2, 2]);
  });

  it("reads the servers again on request, so a server switched on since shows as on", async () => {
    let mcpOn = false;
    const { ws, callsOf } = setup({
      mcp_get_settings: () => ({ enabled: mcpOn, transport: "http", http_bind: "127.0.0.1" }),
      http_api_get_settings: () => ({ enabled: true, bind: "127.0.0.1" }),
      http_api_call_count: () => 2,
    });
    ws.load([]);
    await flush();
    expect(ws.state().servers).toEqual({ mcp: { kind: "off" }, rest: { kind: "on", calls: 2 } });
    mcpOn = true;
    const cancel = ws.refreshServers();
    await flush();
    expect(ws.state().servers).toEqual({ mcp: { kind: "on", calls: 4 }, rest: { kind: "on", calls: 2 } });
    cancel();
    // A cancelled refresh changes nothing.
    mcpOn = false;
    ws.refreshServers()();
    await flush();
    expect(ws.state().servers?.mcp).toEqual({ kind: "on", calls: 4 });
    expect(callsOf("mcp_get_settings").length).toBe(3);
  });

  it("keeps the last good facets when a reload's facets fail, and tells a failure once until the next library opens", async () => {
    let failFacets = false;
    const { ws, deps } = setup({
      facets: () => (failFacets ? Promise.reject("E-CMD-IO: 读取失败") : Promise.resolve({ tags: [{ name: "数列", count: 1 }], chapters: [], sources: [], points: [], counts: { all: 0, unchaptered: 0, untagged: 0, trash: 0 } })),
      search: () => (failFacets ? Promise.reject("E-CMD-IO: 读取失败") : Promise.resolve([])),
    });
    ws.load([]);
    await flush();
    failFacets = true;
    ws.load([]);
    await flush();
    expect(ws.state().facets?.tags).toEqual([{ name: "数列", count: 1 }]);
    expect(ws.state().counts).toEqual({ inbox: 1, trash: 0 });
    ws.fail("E-CMD-IO: 读取失败");
    ws.fail("E-CMD-IO: 读取失败");
    expect(deps.toast).toHaveBeenCalledTimes(1);
    expect(deps.toast).toHaveBeenCalledWith({ level: "error", text: 'errors:ui.libraryLoadFailed {"message":"E-CMD-IO: 读取失败"}' });
    ws.fail("E-CMD-IO: 其他");
    expect(deps.toast).toHaveBeenCalledTimes(2);
    ws.reset();
    ws.fail("E-CMD-IO: 读取失败");
    expect(deps.toast).toHaveBeenCalledTimes(3);
  });

  it("sends the folder commands with the library; each answer is the new tree and a new revision", async () => {
    const { ws, deps, calls } = setup({
      folder_create: () => tree("新建"),
      folder_delete: () => ({ folders: [] }),
      folder_add_question: () => tree("第一章"),
      folder_move: () => Promise.reject({ kind: "command", code: "E-CMD-FOLDER-CYCLE", messageKey: "k", detail: "不能移到自己下面" }),
    });
    ws.load([]);
    await flush();
    ws.folderActions.create(null, "新建");
    await flush();
    expect(calls.at(-1)).toEqual(["folder_create", { library: "/lib", parentId: null, name: "新建" }]);
    expect(ws.state().folders?.map((f) => f.name)).toEqual(["新建"]);
    expect(ws.state().revision).toBe(1);

    ws.folderActions.addQuestion("f1", "q7");
    await flush();
    expect(calls.at(-1)).toEqual(["folder_add_question", { library: "/lib", folderId: "f1", qid: "q7" }]);
    expect(deps.toast).toHaveBeenLastCalledWith({ level: "success", text: 'library:folderPicker.addToFolderToast {"folder":"新建"}' });

    ws.folderActions.move("f1", null);
    await flush();
    expect(deps.toast).toHaveBeenLastCalledWith({ level: "error", text: "不能移到自己下面" });
    expect(ws.state().revision).toBe(2);

    // Deleting the chosen folder goes back to all questions; deleting another leaves the choice.
    ws.setSelection({ kind: "folder", folderId: "f1" });
    ws.folderActions.remove("f2");
    expect(ws.state().selection).toEqual({ kind: "folder", folderId: "f1" });
    ws.folderActions.remove("f1");
    expect(ws.state().selection).toEqual({ kind: "all" });
    await flush();
    expect(calls.at(-1)).toEqual(["folder_delete", { library: "/lib", id: "f1" }]);
  });

  it("a new library starts fresh: selection, inspector, menus, filters and the skipped-files banner", () => {
    const { ws, deps, store } = setup({}, { skipped: { missingId: 2, duplicateId: 0 } });
    expect(ws.state().skipShown).toBe(true);
    ws.dismissSkipBanner();
    expect(ws.state().skipShown).toBe(false);
    expect(JSON.parse(store.data.get(KEYS.skipDismissed)!)).toEqual({ "/lib": { missingId: 2, duplicateId: 0 } });
    ws.setSelection({ kind: "tag", value: "函数" });
    ws.setSelected("q1");
    ws.setQuestionMenu({ id: "q1", x: 1, y: 2 });
    ws.setFolderPicker("q1");
    ws.setReviewRun({ items: [] });
    ws.setFilters({ ...ws.state().filters, tags: ["函数"] } as never);
    ws.hideUtf8Banner();
    // The same counts dismissed for this library stay dismissed; other counts show again.
    ws.reset();
    expect(ws.state().skipShown).toBe(false);
    ws.bind({ ...deps, skipped: { missingId: 3, duplicateId: 0 } });
    ws.reset();
    expect(ws.state()).toMatchObject({ selection: { kind: "all" }, selected: null, questionMenu: null, folderPicker: null, reviewRun: null, utf8Shown: true, skipShown: true });
    expect(ws.state().filters).toEqual(setup().ws.state().filters);
  });

  it("moves a question into the trash and out again, per library", () => {
    const { ws, store } = setup();
    ws.toggleTrash("q1");
    expect(readTrash(store, "/lib")).toEqual(["q1"]);
    expect(readTrash(store, "/other")).toEqual([]);
    expect(ws.state().trashMoves).toBe(1);
    ws.toggleTrash("q1");
    expect(readTrash(store, "/lib")).toEqual([]);
    expect(ws.state().trashMoves).toBe(2);
  });

  it("starts with the saved pane sizes fitted to the width, and the side panes a narrow window closes collapsed", () => {
    const saved = JSON.stringify({ sidebar: 20, centre: 55, inspector: 25 });
    const wide = setup({}, { store: memoryStore({ [KEYS.panes]: saved }), width: 1600 }).ws.state();
    expect(wide.start).toEqual({ sidebar: 20, centre: 55, inspector: 25 });
    expect(wide.collapsed).toEqual({ left: false, right: false });
    const narrow = setup({}, { store: memoryStore({ [KEYS.panes]: saved }), width: 700 }).ws.state();
    expect(narrow.start).toMatchObject({ sidebar: 0, inspector: 0 });
    expect(narrow.collapsed).toEqual({ left: true, right: true });
  });

  it("the inbox's count changes only the inbox entry, and tells no one when it is the same", () => {
    const { ws } = setup();
    let told = 0;
    ws.subscribe(() => told++);
    ws.inboxCount(3);
    ws.inboxCount(3);
    expect(ws.state().counts).toEqual({ inbox: 3 });
    expect(told).toBe(1);
  });
});
