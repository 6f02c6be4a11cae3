import { describe, expect, it } from "vitest";
import { NO_FILTERS, type Filters } from "./filters";
import type { Selection } from "./query";
import { batchesToFetch, browseQuery, cardColumns, itemIds, offeredType, replyIds, viewGeometry, type BrowseInput } from "./query";

const base: BrowseInput = { selection: { kind: "all" }, typeFilter: "全部", text: "", trash: [], sort: "", filters: NO_FILTERS };
const f = (patch: Partial<Filters>): Filters => ({ ...NO_FILTERS, ...patch });

describe("browseQuery", () => {
  const cases: [string, Partial<BrowseInput>, Record<string, unknown>][] = [
    ["all, nothing chosen", {}, { selKind: "all", typeFilter: "全部", query: "", excludeIds: [], sort: "" }],
    ["search text is trimmed", { text: "  函数 导数 " }, { selKind: "all", typeFilter: "全部", query: "函数 导数", excludeIds: [], sort: "" }],
    ["tag selection carries its value", { selection: { kind: "tag", value: "函数" } }, { selKind: "tag", selValue: "函数", typeFilter: "全部", query: "", excludeIds: [], sort: "" }],
    ["folder selection carries its id", { selection: { kind: "folder", folderId: "f-1" } }, { selKind: "folder", folderId: "f-1", typeFilter: "全部", query: "", excludeIds: [], sort: "" }],
    ["random selection carries the seed", { selection: { kind: "random" }, seed: 42 }, { selKind: "random", seed: 42, typeFilter: "全部", query: "", excludeIds: [], sort: "" }],
    ["trash is excluded", { trash: ["a", "b"] }, { selKind: "all", typeFilter: "全部", query: "", excludeIds: ["a", "b"], sort: "" }],
    ["trash selection", { selection: { kind: "trash" }, trash: ["a"] }, { selKind: "trash", typeFilter: "全部", query: "", excludeIds: ["a"], sort: "" }],
    ["type and sort", { typeFilter: "单选题", sort: "difficulty" }, { selKind: "all", typeFilter: "单选题", query: "", excludeIds: [], sort: "difficulty" }],
    ["empty type is 全部", { typeFilter: "" }, { selKind: "all", typeFilter: "全部", query: "", excludeIds: [], sort: "" }],
    ["subject and limit", { subject: "数学", limit: 20 }, { subject: "数学", limit: 20, selKind: "all", typeFilter: "全部", query: "", excludeIds: [], sort: "" }],
    [
      "filters reach the query",
      { filters: f({ types: ["多选题"], chapter: "函数", tags: ["t1", "t2"], tagsAny: true, yearMin: "2020", scoreMax: "12.5", hasAnswer: "without", hasImage: true }) },
      { selKind: "all", typeFilter: "全部", query: "", excludeIds: [], sort: "", types: ["多选题"], chapter: "函数", tags: ["t1", "t2"], tagMode: "any", yearMin: 2020, scoreMax: 12.5, hasAnswer: false, hasImage: true },
    ],
    ["a half-typed number stays out", { filters: f({ difficultyMin: "1.5", accuracyMax: "abc" }) }, { selKind: "all", typeFilter: "全部", query: "", excludeIds: [], sort: "" }],
    [
      "the selection wins over a filter of the same name",
      { selection: { kind: "tag", value: "x" }, filters: f({ knowledgePoints: ["k"], pointsAny: true }) },
      { selKind: "tag", selValue: "x", typeFilter: "全部", query: "", excludeIds: [], sort: "", knowledgePoints: ["k"], knowledgePointMode: "any" },
    ],
  ];
  it.each(cases)("%s", (_name, input, want) => {
    expect(browseQuery({ ...base, ...input })).toStrictEqual(want);
  });

  it("does not share the trash array with the caller", () => {
    const trash = ["a"];
    const q = browseQuery({ ...base, trash });
    trash.push("b");
    expect(q.excludeIds).toEqual(["a"]);
  });

  it("draws a seed for random when none is given, a different one each time", () => {
    const seeds = new Set(Array.from({ length: 20 }, () => browseQuery({ ...base, selection: { kind: "random" } as Selection }).seed));
    expect(seeds.size).toBeGreaterThan(15);
    for (const s of seeds) expect(Number.isInteger(s)).toBe(true);
    expect(browseQuery(base).seed).toBeUndefined();
  });
});

describe("offeredType", () => {
  it.each([
    ["全部", [], "全部"],
    ["单选题", ["单选题", "填空题"], "单选题"],
    ["多选题", ["单选题"], "全部"],
  ] as const)("%s among %j is %s", (type, offered, want) => {
    expect(offeredType(type, offered)).toBe(want);
  });
});

describe("replyIds", () => {
  it.each([
    [["a", "b"], ["a", "b"]],
    [["a", 1, null, "b"], ["a", "b"]],
    [null, []],
    [{ ids: ["a"] }, []],
  ] as const)("%j gives %j", (reply, want) => {
    expect(replyIds(reply)).toEqual(want);
  });
});

describe("batchesToFetch", () => {
  const cached = new Set(["c1", "c2"]);
  it.each([
    ["nothing to fetch", ["c1", "c2"], [], 3, []],
    ["cached and pending are skipped", ["a", "c1", "p", "b"], ["p"], 3, [["a", "b"]]],
    ["duplicates asked once", ["a", "a", "b"], [], 3, [["a", "b"]]],
    ["split into batches", ["a", "b", "c", "d", "e", "f", "g"], [], 3, [["a", "b", "c"], ["d", "e", "f"], ["g"]]],
  ] as const)("%s", (_n, visible, pending, batch, want) => {
    expect(batchesToFetch(visible, (id) => cached.has(id), new Set(pending), batch)).toEqual(want);
  });
});

describe("geometry", () => {
  it.each([
    [100, 1],
    [295, 1],
    [296, 1],
    [576, 2],
    [575, 1],
    [1280 * 0.52, 2],
    [1900 * 0.52, 3],
    [1136, 4],
  ])("at %d px the cards stand in %d columns", (width, columns) => {
    expect(cardColumns(width)).toBe(columns);
  });

  it.each([
    ["list", 10, 800, { count: 10, lanes: 1, columns: 1, estimate: 188 }],
    ["compact", 10, 800, { count: 10, lanes: 1, columns: 1, estimate: 124 }],
    ["card", 10, 856, { count: 4, lanes: 1, columns: 3, estimate: 292 }],
    ["waterfall", 10, 856, { count: 10, lanes: 3, columns: 3, estimate: 292 }],
    ["card", 0, 856, { count: 0, lanes: 1, columns: 3, estimate: 292 }],
  ] as const)("%s of %d items at %d px", (view, items, width, want) => {
    expect(viewGeometry(view, items, width)).toEqual(want);
  });

  it.each([
    ["list", 1, 856, ["b"]],
    ["list", 9, 856, []],
    ["card", 0, 856, ["a", "b", "c"]],
    ["card", 1, 856, ["d", "e"]],
    ["card", 0, 200, ["a"]],
  ] as const)("%s item %d at %d px shows %j", (view, index, width, want) => {
    expect(itemIds(view, ["a", "b", "c", "d", "e"], index, width)).toEqual(want);
  });
});
