// Runs the command-line linter (the built `kovrin`, named by KOVRIN_CLI) over sources written to
// a temporary library, each in a folder of its own named by its index; for the differential
// tests that hold what the interface writes against what the back end accepts.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const cli = process.env.KOVRIN_CLI;

/** The error rules the linter reports for each source, in the order of `sources`. */
export function lintErrorRules(sources: string[]): string[][] {
  const dir = mkdtempSync(join(tmpdir(), "kovrin-lint-"));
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
  for (const f of JSON.parse(out) as { file: string; rule: string; level: string }[]) {
    if (f.level !== "error") continue;
    rules[Number(f.file.slice(dir.length + 1).split("/")[0])].add(f.rule);
  }
  return rules.map((r) => [...r].sort());
}
