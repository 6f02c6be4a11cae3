import { describe, expect, it } from "vitest";
import { cloudChoiceRefusal, type CloudChoice } from "./cloudConflict";

const entry = (merged: string | null, theirs: string | null = "b\n") => ({ cloudUuid: "u", localQid: "q", copyRel: ".index/x", mine: "a\n", theirs, merged });
const MARKERS = "<<<<<<< 本地\na\n=======\nb\n>>>>>>> 云端\n";

describe("cloudChoiceRefusal", () => {
  it.each<[string, string | null, string | null, CloudChoice, string | null]>([
    ["a clean merge", "a\nb\n", "b\n", "merged", null],
    ["a merge with markers", MARKERS, "b\n", "merged", "library:cloudSync.cloudConflictMergedHasMarkers"],
    ["a merge with only the opening marker inside a line", "x <<<<<<< y\n", "b\n", "merged", "library:cloudSync.cloudConflictMergedHasMarkers"],
    ["no merge at all", null, "b\n", "merged", "library:cloudSync.cloudConflictMergedHasMarkers"],
    ["markers do not stop keeping mine", MARKERS, "b\n", "mine", null],
    ["markers do not stop taking theirs", MARKERS, "b\n", "theirs", null],
    ["no cloud version", "a\n", null, "theirs", "library:cloudSync.cloudConflictNoTheirs"],
  ])("%s", (_name, merged, theirs, choice, refusal) => {
    expect(cloudChoiceRefusal(entry(merged, theirs), choice)).toBe(refusal);
  });
});
