import { describe, expect, it } from "vitest";
import type { ConflictOverview, ConflictTexts } from "../ipc/generated/commands";
import { FakeBackend, type CommandHandlers } from "../ipc/testing/fakeInvoke";
import { settle } from "../ipc/testing/fakeShell";
import { ConflictsController } from "./conflictResolution";

const pair = { id: "items/a.q/题目 (冲突副本).kvq", baseName: "题目", canonicalRel: "items/a.q/题目.kvq", copyRel: "items/a.q/题目 (冲突副本).kvq" };
const asset = { id: "shared/media/p (冲突副本).png", canonicalRel: "shared/media/p.png", copyRel: "shared/media/p (冲突副本).png", fileName: "p.png", mineAbs: "/l/p.png", theirsAbs: "/l/p (冲突副本).png", mineSize: 1, theirsSize: 2 };
const NONE: ConflictOverview = { pairs: [], orphans: [], assets: [], dirs: [] };
const MINE = "第一行\n我的第二行\n第三行\n我的第四行\n";
const THEIRS = "第一行\n他的第二行\n第三行\n他的第四行\n";
const ioError = (detail: string) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail, context: null });

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function make(handlers: CommandHandlers, lists: { local?: ConflictOverview } = {}) {
  const overview = { current: lists.local ?? { ...NONE, pairs: [pair] } };
  const back = new FakeBackend({ list_conflicts: () => overview.current, cloud_sync_list_conflicts: () => [], ...handlers });
  const toasts: { level: string; text: string }[] = [];
  const notices: { title: string; body: string }[] = [];
  let changed = 0;
  const c = new ConflictsController({
    invoke: back.invoke,
    toast: (x) => toasts.push(x),
    t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k),
    notify: (n) => notices.push(n),
    onLibraryChanged: () => void changed++,
  });
  return { c, back, toasts, notices, overview, changed: () => changed };
}

describe("ConflictsController", () => {
  it("reads the open text conflict, merges it by the choices, then closes, tells the workspace and polls again", async () => {
    const h = make({ get_conflict: () => ({ mine: MINE, theirs: THEIRS }), resolve_conflict: () => null });
    await h.c.refresh();
    h.c.openFirst();
    expect(h.c.state().open).toEqual({ kind: "text", entry: pair, orphan: false });
    await settle();
    expect(h.c.state().choices).toEqual(["mine", "mine"]);
    h.c.choose(1, "theirs");
    await h.c.takeMerged();
    expect(h.back.callsOf("resolve_conflict")).toEqual([{ id: pair.id, mergedText: "第一行\n我的第二行\n第三行\n他的第四行\n" }]);
    expect(h.c.state()).toMatchObject({ open: null, texts: null, busy: false });
    expect(h.changed()).toBe(1);
    expect(h.back.names().filter((n) => n === "list_conflicts")).toHaveLength(2);
    // Done, and where: the question's own file, not its conflict copy.
    expect(h.toasts).toEqual([{ level: "success", text: `library:sync.mergeDialog.merged ${JSON.stringify({ path: pair.canonicalRel })}` }]);
  });

  it("drops the texts of a dialog closed before they came", async () => {
    const late = deferred<ConflictTexts>();
    const h = make({ get_conflict: () => late.promise });
    await h.c.refresh();
    h.c.openFirst();
    h.c.close();
    late.resolve({ mine: MINE, theirs: THEIRS });
    await settle();
    expect(h.c.state()).toMatchObject({ open: null, texts: null, choices: [] });
  });

  it("a failed resolution says why and leaves the dialog open and usable", async () => {
    const h = make({ resolve_asset_conflict: () => Promise.reject(ioError("文件被占用")) }, { local: { ...NONE, assets: [asset] } });
    await h.c.refresh();
    h.c.openFirst();
    await h.c.keepAsset("mine");
    expect(h.back.callsOf("resolve_asset_conflict")).toEqual([{ id: asset.id, keep: "mine" }]);
    expect(h.toasts).toEqual([{ level: "error", text: "文件被占用" }]);
    expect(h.c.state()).toMatchObject({ open: { kind: "asset" }, busy: false });
    expect(h.changed()).toBe(0);
  });

  it.each([
    ["a merge still holding markers", { merged: "<<<<<<< mine\n甲\n=======\n乙\n>>>>>>> theirs\n", theirs: "乙" }, "merged", "library:cloudSync.cloudConflictMergedHasMarkers"],
    ["the cloud's text when there is none", { merged: "甲", theirs: null }, "theirs", "library:cloudSync.cloudConflictNoTheirs"],
  ] as const)("refuses %s without asking the back end", async (_name, entry, choice, reason) => {
    const h = make({ cloud_sync_list_conflicts: () => [{ cloudUuid: "u1", copyRel: "x", mine: "甲", ...entry }], cloud_sync_resolve_conflict: () => null }, { local: NONE });
    await h.c.refresh();
    h.c.openFirst();
    await h.c.resolveCloud(choice);
    expect(h.back.callsOf("cloud_sync_resolve_conflict")).toEqual([]);
    expect(h.toasts).toEqual([{ level: "error", text: reason }]);
    expect(h.c.state().open?.kind).toBe("cloud");
  });

  it("raises the notification and tells WeChat only when the local total grew, not at a library's first round", async () => {
    const h = make({ wechat_notify_sync_event: () => null });
    await h.c.refresh();
    h.overview.current = { ...NONE, pairs: [pair], assets: [asset] };
    await h.c.refresh();
    await h.c.refresh();
    h.c.setLibrary();
    h.overview.current = { ...NONE, pairs: [pair, pair], assets: [asset] };
    await h.c.refresh();
    expect(h.notices).toEqual([{ title: "settings:notifications.sceneConflict", body: 'settings:notifications.sceneConflictBody {"count":2}' }]);
    expect(h.back.callsOf("wechat_notify_sync_event")).toEqual([{ eventType: "sync_event", conflictCount: 2 }]);
  });
});
