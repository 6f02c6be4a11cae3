// What the structured draft writes must not give the command-line linter (KOVRIN_CLI, the
// built `kovrin`) an error the source it was read from did not have: a save from the form is
// never refused where a save of the source would pass.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { readDraft, writeDraft } from "./draft";
import { STRUCTURED_SHAPES } from "./draftCorpus";

const cli = process.env.KOVRIN_CLI;
const repoRoot = resolve(__dirname, "..", "..", "..");

interface Finding {
  file: string;
  rule: string;
  level: string;
}

// The error rules per source, each source in a folder of its own named by its index.
function errorRules(sources: string[]): string[][] {
  const dir = mkdtempSync(join(tmpdir(), "kovrin-draft-lint-"));
  sources.forEach((s, i) => {
    mkdirSync(join(dir, String(i)));
    writeFileSync(join(dir, String(i), "source.kvq"), s);
  });
  let out: string;
  try {
    out = execFileSync(cli!, ["lint", "--json", dir], { encoding: "utf8", maxBuffer: 16 << 20 });
  } catch (e) {
    // The linter exits 1 when it found an error; its report is still on standard output.
    out = (e as { stdout: string }).stdout;
  }
  const rules = sources.map(() => new Set<string>());
  for (const f of JSON.parse(out) as Finding[]) {
    if (f.level !== "error") continue;
    const index = Number(f.file.slice(dir.length + 1).split("/")[0]);
    rules[index].add(f.rule);
  }
  return rules.map((r) => [...r].sort());
}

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
