import { describe, expect, it } from "vitest";
import type { ConflictOverview } from "../ipc/generated/commands";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { ConflictPoll, firstConflict, total } from "./conflicts";
import { changeCount, conflictHunks, mergedText } from "./merge";

const MINE = "第一行\n我的第二行\n第三行\n我的第四行\n第五行\n";
const THEIRS = "第一行\n他的第二行\n第三行\n第五行\n他的第六行\n";

describe("the text merge", () => {
  it("groups the line diff into changes and gives back either text when all sides agree", () => {
    const hunks = conflictHunks(MINE, THEIRS);
    expect(changeCount(hunks)).toBe(3);
    expect(hunks.filter((h) => h.kind === "change")).toEqual([
      { kind: "change", mine: "我的第二行\n", theirs: "他的第二行\n" },
      { kind: "change", mine: "我的第四行\n", theirs: "" },
      { kind: "change", mine: "", theirs: "他的第六行\n" },
    ]);
    expect(mergedText(hunks, ["mine", "mine", "mine"])).toBe(MINE);
    expect(mergedText(hunks, ["theirs", "theirs", "theirs"])).toBe(THEIRS);
  });

  it("takes each change from its own choice", () => {
    const hunks = conflictHunks(MINE, THEIRS);
    expect(mergedText(hunks, ["theirs", "mine", "theirs"])).toBe("第一行\n他的第二行\n第三行\n我的第四行\n第五行\n他的第六行\n");
  });

});

describe("the conflict poll", () => {
  const pair = { id: "items/a.q/题目 (冲突副本).kvq", baseName: "题目", canonicalRel: "items/a.q/题目.kvq", copyRel: "items/a.q/题目 (冲突副本).kvq" };
  const orphan = { ...pair, id: "items/b.q/x (冲突副本).kvq", canonicalRel: null };
  const cloud = { cloudUuid: "u", copyRel: ".index/sync-conflicts/u/x(云端冲突副本).kvq" };
  const asset = { id: "shared/media/p (冲突副本).png", canonicalRel: "shared/media/p.png", copyRel: "shared/media/p (冲突副本).png", fileName: "p.png", mineAbs: "/l/p.png", theirsAbs: "/l/p (冲突副本).png", mineSize: 1, theirsSize: 2 };

  it("opens text pairs, then orphans, then assets, then folders, then the cloud's", () => {
    const none = { pairs: [], orphans: [], assets: [], dirs: [] };
    expect(firstConflict({ local: { ...none, assets: [asset], orphans: [orphan], pairs: [pair] }, cloud: [cloud] })).toEqual({ kind: "text", entry: pair, orphan: false });
    expect(firstConflict({ local: { ...none, assets: [asset], orphans: [orphan] }, cloud: [cloud] })).toEqual({ kind: "text", entry: orphan, orphan: true });
    expect(firstConflict({ local: { ...none, assets: [asset], dirs: [pair] }, cloud: [] })?.kind).toBe("asset");
    expect(firstConflict({ local: { ...none, dirs: [pair] }, cloud: [] })?.kind).toBe("dir");
    expect(firstConflict({ local: none, cloud: [cloud] })?.kind).toBe("cloud");
    expect(firstConflict({ local: none, cloud: [] })).toBeNull();
  });

  it("raises the notification only when the local total grew, and a build without cloud conflicts counts none", async () => {
    let lists: ConflictOverview[] = [{ pairs: [pair], orphans: [], assets: [], dirs: [] }];
    const back = new FakeBackend({ list_conflicts: () => lists[0] });
    const grown: number[] = [];
    const poll = new ConflictPoll({ invoke: back.invoke, onGrown: (n) => grown.push(n), onChange: () => undefined });
    expect(total(await poll.refresh())).toBe(1);
    expect(grown).toEqual([]);
    lists = [{ pairs: [pair], orphans: [orphan], assets: [asset], dirs: [] }];
    expect(total(await poll.refresh())).toBe(3);
    expect(grown).toEqual([3]);
    await poll.refresh();
    lists = [{ pairs: [], orphans: [], assets: [], dirs: [] }];
    await poll.refresh();
    expect(grown).toEqual([3]);
  });

  it("keeps the last lists when a listing fails", async () => {
    let fail = false;
    const back = new FakeBackend({
      list_conflicts: () => {
        if (fail) throw { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "x", context: null };
        return { pairs: [pair], orphans: [], assets: [], dirs: [] };
      },
      cloud_sync_list_conflicts: () => [],
    });
    const poll = new ConflictPoll({ invoke: back.invoke, onGrown: () => undefined, onChange: () => undefined });
    await poll.refresh();
    fail = true;
    expect(total(await poll.refresh())).toBe(1);
  });
});
