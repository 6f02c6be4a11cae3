// Every applied AI result, written as the interface writes it, must pass the command-line
// linter (KOVRIN_CLI, the built `kovrin`): the writers never leave a source the back end
// would refuse to save.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { parseQuestion } from "../model/questionSource";
import { AI_PURPOSES, readActionReply, resultSource } from "./actions";
import { CHOICE_SOURCE, GOOD_REPLIES } from "./aiFixtures";
import { figureSnippet, insertIntoQuestion } from "./figure";

const cli = process.env.KOVRIN_CLI;

function lint(source: string): unknown[] {
  const dir = mkdtempSync(join(tmpdir(), "kovrin-ai-lint-"));
  writeFileSync(join(dir, "q-ai-1.kvq"), source);
  return JSON.parse(execFileSync(cli!, ["lint", "--json", dir], { encoding: "utf8" })) as unknown[];
}

describe.skipIf(!cli)("applied AI results pass kovrin lint", () => {
  const question = parseQuestion(CHOICE_SOURCE);

  it("the fixture itself is clean", () => expect(lint(CHOICE_SOURCE)).toEqual([]));

  it.each(AI_PURPOSES.filter((p) => p !== "variant" && p !== "polish"))("%s", (purpose) => {
    const out = resultSource(question, readActionReply(purpose, GOOD_REPLIES[purpose]));
    expect(out).not.toBeNull();
    expect(out).not.toBe(CHOICE_SOURCE);
    expect(lint(out!)).toEqual([]);
  });

  it("a classify result without a knowledge point", () => {
    const result = readActionReply("classify", '{"stage":"","chapter":"集合","knowledge":"","difficulty":20}');
    expect(lint(resultSource(question, result)!)).toEqual([]);
  });

  it("an inserted TikZ figure", () => {
    const tikz = "\\begin{tikzpicture}\\draw (0,0) -- (1,1);\\end{tikzpicture}";
    expect(lint(insertIntoQuestion(CHOICE_SOURCE, figureSnippet("tikz", tikz)))).toEqual([]);
  });
});
