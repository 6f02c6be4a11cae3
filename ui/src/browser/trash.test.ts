// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { readTrash, toggleTrash, writeTrash } from "./trash";

const stored = () => JSON.parse(localStorage.getItem("kv-trash") ?? "null") as unknown;

describe("the trash per library", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ["nothing stored", null, "/a", [], null],
    ["an old flat list goes to the library reading it", '["q1","q2","q1"]', "/a", ["q1", "q2"], { "/a": ["q1", "q2"] }],
    ["an old list of other things is dropped", '["q1",3]', "/a", [], { "/a": [] }],
    ["the per-library form", '{"/a":["q1"],"/b":["q2"]}', "/b", ["q2"], { "/a": ["q1"], "/b": ["q2"] }],
    ["a library without a list", '{"/a":["q1"]}', "/c", [], { "/a": ["q1"] }],
    ["a broken entry is no list", '{"/a":"q1"}', "/a", [], { "/a": "q1" }],
    ["text that is no JSON", "q1", "/a", [], "q1"],
  ])("%s", (_, raw, path, ids, after) => {
    if (raw !== null) localStorage.setItem("kv-trash", raw);
    expect(readTrash(localStorage, path)).toEqual(ids);
    if (after === "q1") expect(localStorage.getItem("kv-trash")).toBe("q1");
    else expect(stored()).toEqual(after);
  });

  it("a migrated list stays with its library; the other library's same id is not trashed", () => {
    localStorage.setItem("kv-trash", '["q1"]');
    expect(readTrash(localStorage, "/a")).toEqual(["q1"]);
    expect(readTrash(localStorage, "/b")).toEqual([]);
    expect(readTrash(localStorage, "/a")).toEqual(["q1"]);
  });

  it("writing one library's list leaves the others", () => {
    localStorage.setItem("kv-trash", '{"/a":["q1"],"/b":["q2"]}');
    expect(writeTrash(localStorage, "/b", ["q2", "q3", "q3"])).toBe(true);
    expect(stored()).toEqual({ "/a": ["q1"], "/b": ["q2", "q3"] });
    writeTrash(localStorage, "/a", []);
    expect(stored()).toEqual({ "/b": ["q2", "q3"] });
    // Without a library there is nowhere to keep it.
    expect(writeTrash(localStorage, "", ["q9"])).toBe(false);
    expect(stored()).toEqual({ "/b": ["q2", "q3"] });
  });

  it("toggling trashes and restores", () => {
    expect(toggleTrash([], "q1")).toEqual(["q1"]);
    expect(toggleTrash(["q1", "q2"], "q1")).toEqual(["q2"]);
    expect(toggleTrash(["q2"], "q1")).toEqual(["q2", "q1"]);
  });
});
