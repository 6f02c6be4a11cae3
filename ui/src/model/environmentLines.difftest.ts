// The editor's preview and the back end's linter name the same line for an environment of a
// question left open or closed without its opening: the preview's reason for not reading the
// question, and every environment-count finding of `kovrin lint`.
import { describe, expect, it } from "vitest";
import { cli, lintFindings } from "./cliLint";
import { questionParseError } from "./questionSource";

const META = "%%KOVRIN-META v=0.1\n%% id: q-1\n%% type: 解答题\n%% subject: 数学\n%%END-META\n";

// Bodies with one environment unbalanced, from line 6.
const BODIES: [string, string][] = [
  ["a sub-question without its end", "\\begin{question}\n材料\n\\begin{problem}\n一\n\\end{problem}\n\\begin{problem}\n二\n\\end{question}\n"],
  ["the outer of two nested sub-questions", "\\begin{question}\n\\begin{problem}\n\\begin{problem}\n一\n\\end{problem}\n\\end{question}\n"],
  ["choices without their end", "\\begin{question}\n题\n\\begin{choices}\n\\item* a\n\\end{question}\n"],
  ["a second end of the choices", "\\begin{question}\n\\begin{choices}\n\\item* a\n\\end{choices}\n\\end{choices}\n\\end{question}\n"],
  ["a solution closed twice", "\\begin{question}\n题\n\\end{question}\n\\begin{solution}\n解\n\\end{solution}\n\\end{solution}\n"],
  ["a solution left open", "\\begin{question}\n题\n\\end{question}\n\\begin{solution}\n解\n"],
  ["a question left open", "\\begin{question}\n题\n\\begin{choices}\n\\item* a\n\\end{choices}\n"],
  ["an end in a comment does not count", "\\begin{question}\n\\begin{problem}\n% \\end{problem}\n一\n\\end{question}\n"],
];

describe.skipIf(!cli)("an unbalanced environment's line", () => {
  const sources = BODIES.map(([, body]) => META + body);
  const found = lintFindings(sources);

  it.each(BODIES.map(([name], i) => [name, i] as const))("is the preview's and the linter's (%s)", (_name, i) => {
    const preview = questionParseError(sources[i]);
    expect(preview?.line).toBeGreaterThan(5);
    const lines = found[i].filter((f) => f.rule === "V-ENV").map((f) => f.line);
    expect(lines.length).toBeGreaterThan(0);
    expect(lines.every((l) => l === preview!.line)).toBe(true);
  });
});
