import { describe, expect, it } from "vitest";
import { activeFilterCount, fieldNumber, filterQuery, filtersApply, invalidFields, NO_FILTERS, type Filters, type NumberField } from "./filters";

describe("filter numbers", () => {
  it.each([
    ["yearMin", "", null],
    ["yearMin", " 2023 ", 2023],
    ["yearMin", "2023.5", "invalid"],
    ["yearMin", "20x3", "invalid"],
    ["yearMax", "1e3", "invalid"],
    ["scoreMin", "2.5", 2.5],
    ["scoreMin", ".5", 0.5],
    ["scoreMax", "-1", "invalid"],
    ["difficultyMin", "0", 0],
    ["difficultyMax", "100", 100],
    ["difficultyMax", "101", "invalid"],
    ["accuracyMin", "55.5", "invalid"],
    ["accuracyMax", "Infinity", "invalid"],
  ] as [NumberField, string, number | null | "invalid"][])("%s %j is %j", (field, text, want) => {
    expect(fieldNumber(field, text)).toBe(want);
  });
});

describe("the filters' query", () => {
  const f = (o: Partial<Filters>): Filters => ({ ...NO_FILTERS, ...o });
  it.each([
    ["nothing set", f({}), {}, 0],
    ["a mode alone", f({ tagsAny: true, pointsAny: true }), {}, 0],
    ["tags with any", f({ tags: ["函数"], tagsAny: true }), { tags: ["函数"], tagMode: "any" }, 1],
    ["tags with all", f({ tags: ["函数", "图像"] }), { tags: ["函数", "图像"] }, 1],
    ["points with any", f({ knowledgePoints: ["一次函数"], pointsAny: true }), { knowledgePoints: ["一次函数"], knowledgePointMode: "any" }, 1],
    ["chapter, source, types", f({ chapter: "函数", source: "期中", types: ["单选题"] }), { chapter: "函数", source: "期中", types: ["单选题"] }, 3],
    ["a year range", f({ yearMin: "2020", yearMax: "2023" }), { yearMin: 2020, yearMax: 2023 }, 2],
    ["a wrong number is left out", f({ yearMin: "20x0", scoreMax: "5" }), { scoreMax: 5 }, 1],
    ["has and has not", f({ hasAnswer: "with", hasAnalysis: "without" }), { hasAnswer: true, hasAnalysis: false }, 2],
    ["content marks", f({ hasImage: true, hasTable: true, hasMedia: true }), { hasImage: true, hasTable: true, hasMedia: true }, 3],
    ["excluded tags", f({ excludeTags: ["旧题"] }), { excludeTags: ["旧题"] }, 1],
    ["percent bounds", f({ difficultyMin: "20", accuracyMax: "80" }), { difficultyMin: 20, accuracyMax: 80 }, 2],
  ])("%s", (_, filters, query, count) => {
    expect(filterQuery(filters)).toEqual(query);
    expect(activeFilterCount(filters)).toBe(count);
  });

  it("names the fields with a wrong number", () => {
    expect(invalidFields(f({ yearMin: "x", difficultyMax: "200", scoreMin: "3" }))).toEqual(["yearMin", "difficultyMax"]);
  });

  it.each([
    ["all", true],
    ["unchaptered", true],
    ["random", true],
    ["trash", true],
    ["tag", true],
    ["folder", true],
    ["analysis", false],
    ["tags", false],
    ["community", false],
    ["inbox", false],
  ])("the filter panel applies to %s: %s", (kind, want) => {
    expect(filtersApply(kind)).toBe(want);
  });
});
