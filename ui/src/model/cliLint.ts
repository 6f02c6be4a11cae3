// Runs the command-line linter (the built `kovrin`, named by KOVRIN_CLI) over sources written to
// a temporary library, each in a folder of its own named by its index; for the differential
// tests that hold what the interface writes against what the back end accepts.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const cli = process.env.KOVRIN_CLI;

/** One finding of the linter's report. */
export interface CliFinding {
  rule: string;
  level: string;
  line: number;
  msg: string;
}

/** Every finding the linter reports for each source, in the order of `sources`. */
export function lintFindings(sources: string[]): CliFinding[][] {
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
  const found: CliFinding[][] = sources.map(() => []);
  for (const f of JSON.parse(out) as (CliFinding & { file: string })[]) {
    found[Number(f.file.slice(dir.length + 1).split("/")[0])].push({ rule: f.rule, level: f.level, line: f.line, msg: f.msg });
  }
  return found;
}

/** The error rules the linter reports for each source, in the order of `sources`. */
export function lintErrorRules(sources: string[]): string[][] {
  return lintFindings(sources).map((found) => [...new Set(found.filter((f) => f.level === "error").map((f) => f.rule))].sort());
}
