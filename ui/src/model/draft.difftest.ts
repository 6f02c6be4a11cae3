// What the structured draft writes must not give the command-line linter (KOVRIN_CLI, the
// built `kovrin`) an error the source it was read from did not have: a save from the form is
// never refused where a save of the source would pass.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { readDraft, writeDraft } from "./draft";
import { STRUCTURED_SHAPES } from "./draftCorpus";
import { cli, lintErrorRules as errorRules } from "./cliLint";

const repoRoot = resolve(__dirname, "..", "..", "..");

describe.skipIf(!cli)("written drafts pass kovrin lint as well as their sources", () => {
  const files = execFileSync("git", ["ls-files", "*.kvq"], { cwd: repoRoot, encoding: "utf8" }).split("\n").filter(Boolean);
  const corpus: [string, string][] = [...Object.entries(STRUCTURED_SHAPES), ...files.map((f): [string, string] => [f, readFileSync(join(repoRoot, f), "utf8")])];
  const readable = corpus.flatMap(([name, text]) => {
    const r = readDraft(text);
    return r.mode === "draft" ? [{ name, text, written: writeDraft(text, r.draft) }] : [];
  });

  it("the corpus has sources of every kind to write", () => expect(readable.length).toBeGreaterThan(15));

  it("no written source has a new error", () => {
    const before = errorRules(readable.map((r) => r.text));
    const after = errorRules(readable.map((r) => r.written));
    const added = readable.flatMap((r, i) => after[i].filter((rule) => !before[i].includes(rule)).map((rule) => `${r.name}: ${rule}`));
    expect(added).toEqual([]);
    // The corpus's own shapes with a META block are clean to begin with, so clean when written.
    readable.forEach((r, i) => {
      if (r.name in STRUCTURED_SHAPES && r.text.startsWith("%%KOVRIN-META")) expect(before[i], r.name).toEqual([]);
    });
  });
});
