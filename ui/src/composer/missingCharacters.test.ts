import { describe, expect, it } from "vitest";
import { missingCharactersOf } from "./missingCharacters";

describe("missingCharactersOf", () => {
  it.each([
    [
      "[W_MISSING_CHAR] 第 12 题（q-6）里的“🀄”（U+1F004）、“阴”（U+9634）在试卷的字体里没有，印出的试卷缺了它们",
      { where: "question", number: 12, label: null, qid: "q-6", characters: "“🀄”（U+1F004）、“阴”（U+9634）" },
    ],
    [
      "[W_MISSING_CHAR] 试卷标题、说明或大题标题里的“🀅”（U+1F005）在试卷的字体里没有，印出的试卷缺了它们",
      { where: "own", number: null, label: null, qid: null, characters: "“🀅”（U+1F005）" },
    ],
    [
      "[W_MISSING_CHAR] 练习 2（q-2）里的“🀄”（U+1F004）在讲义的字体里没有，印出的讲义缺了它们",
      { where: "question", number: null, label: "练习 2", qid: "q-2", characters: "“🀄”（U+1F004）" },
    ],
    [
      "[W_MISSING_CHAR] 讲义标题、小标题或知识梳理里的“🀅”（U+1F005）在讲义的字体里没有，印出的讲义缺了它们",
      { where: "own", number: null, label: null, qid: null, characters: "“🀅”（U+1F005）" },
    ],
  ])("reads %s", (warning, expected) => {
    expect(missingCharactersOf(warning)).toEqual(expected);
  });

  it.each(["[W_MISSING_QID] qid q-1 不存在,已插占位", "第 1 题（q-1）里的“阴”在试卷的字体里没有", ""])("passes over %s", (warning) => {
    expect(missingCharactersOf(warning)).toBeNull();
  });
});
