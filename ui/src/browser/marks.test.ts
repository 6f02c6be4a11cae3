import { beforeEach, describe, expect, it } from "vitest";
import { boundedMark, MARKS_KEPT } from "./marks";

const kept = (name: string) => performance.getEntriesByName(name, "mark").length;

describe("the benchmark's marks", () => {
  beforeEach(() => performance.clearMarks());

  it.each([
    ["fewer than the bound are all kept", MARKS_KEPT - 1, MARKS_KEPT - 1],
    ["the bound itself is kept", MARKS_KEPT, MARKS_KEPT],
    ["one more starts over", MARKS_KEPT + 1, 1],
    ["many stay bounded", 5 * MARKS_KEPT + 7, 7],
  ])("%s", (_name, marks, want) => {
    for (let i = 0; i < marks; i++) boundedMark("kv-test-a");
    expect(kept("kv-test-a")).toBe(want);
  });

  it("a round that clears the marks first keeps every mark of its own, up to the bound", () => {
    for (let i = 0; i < 600; i++) boundedMark("kv-test-b");
    performance.clearMarks("kv-test-b");
    for (let i = 0; i < MARKS_KEPT - 1; i++) boundedMark("kv-test-b");
    expect(kept("kv-test-b")).toBe(MARKS_KEPT - 1);
  });

  it("each name has a bound of its own", () => {
    for (let i = 0; i < MARKS_KEPT; i++) boundedMark("kv-test-c");
    boundedMark("kv-test-d");
    boundedMark("kv-test-c");
    expect(kept("kv-test-c")).toBe(1);
    expect(kept("kv-test-d")).toBe(1);
  });
});
