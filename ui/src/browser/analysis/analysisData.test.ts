import { describe, expect, it } from "vitest";
import {
  accuracyOf,
  activeSubject,
  axisRange,
  bandRange,
  centreOn,
  chapterGraph,
  fitTransform,
  graphMatches,
  linear,
  lowConfidenceCell,
  placedCells,
  pointsOf,
  presetSubjects,
  qualityOf,
  trendOf,
} from "./analysisData";

describe("reading the statistics replies", () => {
  it("reads the back end's shapes and drops what it cannot use", () => {
    expect(
      accuracyOf({
        buckets: [{ lo: 0, hi: 0.1, count: 2, lowConfidence: 1 }, { lo: null, hi: 0.2, count: 1, lowConfidence: 0 }, "x"],
        total: 5,
        withStats: "3",
      }),
    ).toEqual({ buckets: [{ lo: 0, hi: 0.1, count: 2, lowConfidence: 1 }], total: 5, withStats: 0 });
    expect(
      pointsOf([
        { point: "导数", count: 3, withStats: 2, avgPValue: 0.55, lowConfidence: 1, lastAssessed: "2024-05-01" },
        { point: "极限", count: 1, withStats: 0, avgPValue: null, lowConfidence: 1, lastAssessed: null },
        { count: 9 },
      ]),
    ).toEqual([
      { point: "导数", count: 3, withStats: 2, avgPValue: 0.55, lowConfidence: 1, lastAssessed: "2024-05-01" },
      { point: "极限", count: 1, withStats: 0, avgPValue: null, lowConfidence: 1, lastAssessed: null },
    ]);
    expect(trendOf([{ date: "2024-01", avgPValue: 0.5, count: 2, lowConfidence: 0 }, { avgPValue: 1 }])).toEqual([{ date: "2024-01", avgPValue: 0.5, count: 2, lowConfidence: 0 }]);
    expect(qualityOf([{ id: "q", pValue: 0.4, discrimination: null, attempts: 12 }, { pValue: 1 }])).toEqual([{ id: "q", pValue: 0.4, discrimination: null, attempts: 12 }]);
    for (const bad of [null, undefined, 3, "[]", {}]) {
      expect(accuracyOf(bad)).toEqual({ buckets: [], total: 0, withStats: 0 });
      expect(pointsOf(bad)).toEqual([]);
      expect(trendOf(bad)).toEqual([]);
      expect(qualityOf(bad)).toEqual([]);
    }
  });

  it.each([
    [{ lo: 0, hi: 0.1 }, "0%–10%"],
    [{ lo: 0.3, hi: 0.4 }, "30%–40%"],
    [{ lo: 0.7000000000000001, hi: 0.8 }, "70%–80%"],
    [{ lo: 0.9, hi: 1 }, "90%–100%"],
  ])("names the band %o %s", (band, want) => {
    expect(bandRange(band)).toBe(want);
  });

  it("marks cells without enough attempts and places only cells with both numbers", () => {
    const cells = [
      { id: "a", pValue: 0.5, discrimination: 0.3, attempts: 30 },
      { id: "b", pValue: 0.5, discrimination: 0.3, attempts: 29 },
      { id: "c", pValue: 0.5, discrimination: null, attempts: 100 },
      { id: "d", pValue: null, discrimination: 0.2, attempts: null },
    ];
    expect(cells.map(lowConfidenceCell)).toEqual([false, true, false, true]);
    expect(placedCells(cells).map((c) => c.id)).toEqual(["a", "b"]);
  });

  it("widens an axis to hold values outside its usual range", () => {
    expect(axisRange([0.2, 0.9], 0, 1)).toEqual([0, 1]);
    expect(axisRange([-0.4, 1.3], 0, 1)).toEqual([-0.4, 1.3]);
    expect(linear(0, 1, 100, 0)(0.25)).toBe(75);
    expect(linear(2, 2, 0, 10)(2)).toBe(5);
  });
});

describe("the active subject", () => {
  const subjects = [
    { name: "物理", count: 9 },
    { name: "", count: 4 },
    { name: "数学", count: 2 },
  ];
  it.each([
    ["the first of the library", subjects, [], undefined, "物理"],
    ["the remembered one when offered", subjects, [], "数学", "数学"],
    ["a preset may be remembered", subjects, ["化学"], "化学", "化学"],
    ["not a subject no one offers", subjects, ["化学"], "生物", "物理"],
    ["the empty subject is never chosen", [{ name: "", count: 3 }], [], "", ""],
    ["presets when the library has none", [], ["语文", "数学"], undefined, "语文"],
    ["nothing at all", null, [], "数学", ""],
  ])("%s", (_name, reply, presets, remembered, want) => {
    expect(activeSubject(reply, presets as string[], remembered as string | undefined)).toBe(want);
  });

  it("reads the preset titles of the stored administrator configuration", () => {
    const store = new Map<string, string>();
    const s = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) };
    expect(presetSubjects(s)).toEqual([]);
    store.set("kv-admin-config", JSON.stringify({ questionTypes: [], presetSubjects: [{ title: "语文", category: null }, { title: "" }, { category: "x" }, { title: "英语" }] }));
    expect(presetSubjects(s)).toEqual(["语文", "英语"]);
    store.set("kv-admin-config", "not json");
    expect(presetSubjects(s)).toEqual([]);
  });
});

describe("the chapter graph", () => {
  it("has one node per path and per parent a path names, in tree order", () => {
    const g = chapterGraph([
      { name: "高一/函数/导数", count: 2 },
      { name: "高一/集合", count: 1 },
      { name: "高一/函数", count: 3 },
      { name: "几何", count: 4 },
      { name: "高二//数列/", count: 1 },
      { name: "", count: 7 },
    ]);
    expect(g.nodes.map((n) => [n.id, n.label, n.parent, n.count])).toEqual([
      ["几何", "几何", null, 4],
      ["高一", "高一", null, 0],
      ["高一/函数", "函数", "高一", 3],
      ["高一/函数/导数", "导数", "高一/函数", 2],
      ["高一/集合", "集合", "高一", 1],
      ["高二", "高二", null, 0],
      ["高二/数列", "数列", "高二", 1],
    ]);
    expect(g.relations).toEqual([
      { from: "高一", to: "高一/函数" },
      { from: "高一/函数", to: "高一/函数/导数" },
      { from: "高一", to: "高一/集合" },
      { from: "高二", to: "高二/数列" },
    ]);
    expect(g.total).toBe(7);
  });

  it("cuts at the limit without a relation to a node not drawn", () => {
    const chapters = Array.from({ length: 30 }, (_, i) => ({ name: `章${String(i).padStart(2, "0")}/节${i % 3}/小节`, count: 1 }));
    for (const limit of [0, 1, 2, 5, 17, 200]) {
      const g = chapterGraph(chapters, limit);
      expect(g.total).toBe(90);
      expect(g.nodes.length).toBe(Math.min(limit, 90));
      const ids = new Set(g.nodes.map((n) => n.id));
      for (const r of g.relations) expect(ids.has(r.from) && ids.has(r.to)).toBe(true);
      // Every drawn sub-chapter's relation is drawn.
      expect(g.relations.length).toBe(g.nodes.filter((n) => n.parent !== null).length);
    }
  });

  it("adds the counts of paths that differ only in empty parts", () => {
    const g = chapterGraph([
      { name: "a/b", count: 1 },
      { name: "a//b", count: 2 },
    ]);
    expect(g.nodes.find((n) => n.id === "a/b")?.count).toBe(3);
  });

  it("finds nodes by any part of the path, letter case aside", () => {
    const g = chapterGraph([
      { name: "高一/函数/导数", count: 1 },
      { name: "Algebra/Linear", count: 1 },
    ]);
    expect(graphMatches(g.nodes, "函数")).toEqual(["高一/函数", "高一/函数/导数"]);
    expect(graphMatches(g.nodes, " algebra ")).toEqual(["Algebra", "Algebra/Linear"]);
    expect(graphMatches(g.nodes, "  ")).toEqual([]);
  });
});

describe("fitting the graph", () => {
  const fits = (box: { x: number; y: number; width: number; height: number }, w: number, h: number, pad: number) => {
    const t = fitTransform(box, w, h, pad, 0.01, 100);
    const left = t.x + t.k * box.x;
    const top = t.y + t.k * box.y;
    return { t, left, top, right: left + t.k * box.width, bottom: top + t.k * box.height };
  };
  it.each([
    [{ x: 0, y: 0, width: 1000, height: 200 }, 500, 400],
    [{ x: -50, y: -300, width: 100, height: 600 }, 800, 300],
    [{ x: 10, y: 10, width: 40, height: 40 }, 400, 400],
  ])("shows %o whole and centred in %i × %i", (box, w, h) => {
    const r = fits(box, w, h, 20);
    expect(r.left).toBeGreaterThanOrEqual(20 - 1e-9);
    expect(r.top).toBeGreaterThanOrEqual(20 - 1e-9);
    expect(r.right).toBeLessThanOrEqual(w - 20 + 1e-9);
    expect(r.bottom).toBeLessThanOrEqual(h - 20 + 1e-9);
    // One side touches the padding: the content is as large as it can be.
    expect(Math.min(r.left - 20, r.top - 20)).toBeCloseTo(0, 6);
    expect((r.left + r.right) / 2).toBeCloseTo(w / 2, 6);
    expect((r.top + r.bottom) / 2).toBeCloseTo(h / 2, 6);
  });

  it("never enlarges a small tree past the largest scale", () => {
    expect(fitTransform({ x: 0, y: 0, width: 10, height: 10 }, 1000, 1000, 0, 0.1, 1.5).k).toBe(1.5);
    expect(fitTransform({ x: 0, y: 0, width: 1e6, height: 10 }, 100, 100, 0, 0.1, 1.5).k).toBe(0.1);
  });

  it("centres on a point", () => {
    const t = centreOn(300, -40, 2, 800, 600);
    expect([t.x + t.k * 300, t.y + t.k * -40]).toEqual([400, 300]);
  });
});
