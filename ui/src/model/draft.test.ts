import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { addedProblem, checkAnalysisLabels, DraftWriteError, readDraft, writeDraft, type Draft, type ProblemDraft } from "./draft";
import { SOURCE_MODE_SHAPES, STRUCTURED_SHAPES } from "./draftCorpus";
import { parseQuestion, readMetaForm, readMetaKeys, readMetaScalar, readMetaVersion } from "./questionSource";

const repoRoot = resolve(__dirname, "..", "..", "..");
const fixtureFiles = execFileSync("git", ["ls-files", "*.kvq"], { cwd: repoRoot, encoding: "utf8" }).split("\n").filter(Boolean);

function draftOf(source: string): Draft {
  const r = readDraft(source);
  if (r.mode !== "draft") throw new Error(`source mode: ${r.reason}`);
  return r.draft;
}

// What a write may change without losing anything: the META answer follows the body, empty
// META values are not written, and a problem with nothing after it gets a line break.
function comparable(d: Draft) {
  const { answer: _answer, ...meta } = d.meta;
  const kept = Object.fromEntries(Object.entries(meta).filter(([, v]) => v !== "" && v !== undefined));
  return {
    ...d,
    meta: kept,
    problems: d.problems.map((p) => ({ ...p, followingContent: p.followingContent || "\n" })),
  };
}

// Every source of the corpus that the draft reads, by name.
function structuredCorpus(): [string, string][] {
  const out: [string, string][] = Object.entries(STRUCTURED_SHAPES);
  for (const f of fixtureFiles) {
    const text = readFileSync(join(repoRoot, f), "utf8");
    if (readDraft(text).mode === "draft") out.push([f, text]);
  }
  return out;
}

describe("readDraft → writeDraft → readDraft", () => {
  const corpus = structuredCorpus();

  it("reads fixture files of each simple kind", () => {
    const kinds = new Set(corpus.map(([, t]) => draftOf(t).kind));
    expect([...kinds].sort()).toEqual(["choice", "fill", "judge", "material", "solve"]);
    expect(corpus.length).toBeGreaterThan(Object.keys(STRUCTURED_SHAPES).length + 5);
  });

  it.each(corpus)("%s keeps kind and every field", (_name, text) => {
    const first = draftOf(text);
    const written = writeDraft(text, first);
    const second = draftOf(written);
    expect(comparable(second)).toEqual(comparable(first));
    // The answer written is the one the body gives, and a second write changes nothing.
    expect(writeDraft(written, second)).toBe(written);
    expect(parseQuestion(written).kind).toBe(first.kind);
    expect(readMetaVersion(written)).toBe(readMetaVersion(text) ?? "v=0.1");
    for (const key of readMetaKeys(text).filter((k) => k !== "answer" && (readMetaScalar(text, k) ?? "") !== "")) {
      expect(readMetaKeys(written), key).toContain(key);
    }
  });
});

describe("sources that stay in source mode", () => {
  it.each(SOURCE_MODE_SHAPES)("%s", (_name, text, reason) => {
    expect(readDraft(text)).toMatchObject({ mode: "source", reason });
  });

  it("every fixture file either round-trips or gives a reason", () => {
    const reasons = new Set<string>();
    for (const f of fixtureFiles) {
      const r = readDraft(readFileSync(join(repoRoot, f), "utf8"));
      if (r.mode === "source") reasons.add(r.reason);
    }
    // The lint fixtures hold text around the question, comments and several questions.
    expect(reasons).toContain("cannotParseQuestion");
    expect(reasons).toContain("bodyHasComment");
    expect(reasons).toContain("multipleQuestionEnv");
  });

  it("the mend: text outside the question is never dropped by a write from the form", () => {
    for (const [, text] of SOURCE_MODE_SHAPES.filter(([, , r]) => r === "cannotParseQuestion")) {
      expect(readDraft(text).mode).toBe("source");
    }
    // The same sources without the outside text open in the form.
    const clean = "%%KOVRIN-META v=0.1\n%% id: x-4\n%%END-META\n\n\\begin{question}\n题\n\\begin{choices}\\item* a\\end{choices}\n\\end{question}\n\n";
    expect(readDraft(clean).mode).toBe("draft");
  });
});

describe("writing a draft", () => {
  it("a choice draft with the second and fourth choices correct writes [B, D]", () => {
    const d = draftOf(STRUCTURED_SHAPES.choiceMulti);
    expect(d.choiceMode).toBe("multi");
    const text = writeDraft(STRUCTURED_SHAPES.choiceMulti, d);
    expect(readMetaScalar(text, "answer")).toBe("[B, D]");
    expect(text).toContain("\\begin{question}\n下列正确的是\n\\begin{choices}\n\\item a\n\\item* b\n\\item c\n\\item* d\n\\end{choices}\n\\end{question}");
  });

  it("a fill draft with blanks x and 2 writes a list of two JSON strings", () => {
    const d = draftOf(STRUCTURED_SHAPES.fillTwo);
    expect(d.blanks).toEqual(["x", "2"]);
    expect(d.commands).toEqual(["\\fillin", "\\fillin*"]);
    const text = writeDraft(STRUCTURED_SHAPES.fillTwo, { ...d, blanks: ["x", '"引号"\\'] });
    expect(readMetaScalar(text, "answer")).toBe('["x", "\\"引号\\"\\\\"]');
    expect(text).toContain('\\begin{question}\n变量 \\fillin[x]，值 \\fillin*["引号"\\] 末尾\n\\end{question}');
  });

  it("a blank holding an interval or an optional argument is one blank, as the back end reads it", () => {
    const source =
      '%%KOVRIN-META v=0.1\n%% id: f-8\n%% answer: ["$[0,+\\\\infty)$", "$\\\\sqrt[3]{8}$"]\n%%END-META\n' +
      "\\begin{question}\n值域 \\fillin[$[0,+\\infty)$]，立方根 \\fillin*[$\\sqrt[3]{8}$]。\n\\end{question}\n";
    const d = draftOf(source);
    expect(d.blanks).toEqual(["$[0,+\\infty)$", "$\\sqrt[3]{8}$"]);
    expect(d.segments).toEqual(["\n值域 ", "，立方根 ", "。\n"]);
    expect(writeDraft(source, d)).toContain("\\fillin*[$\\sqrt[3]{8}$]。");
  });

  it("a fill-in without brackets keeps the old answer at its place, so the answers stay paired", () => {
    const source = "%%KOVRIN-META v=0.1\n%% id: f-9\n%% answer: [1, 2, 3, y]\n%%END-META\n\\begin{question}\n\\fillin[1] \\fillin[二] \\fillin \\fillin*[x]\n\\end{question}\n";
    const d = draftOf(source);
    expect(d.blanks).toEqual(["1", "二", "x"]);
    expect(readMetaScalar(writeDraft(source, d), "answer")).toBe('["1", "二", "3", "x"]');
    const bare = source.replace("%% answer: [1, 2, 3, y]\n", "");
    expect(readMetaScalar(writeDraft(bare, draftOf(bare)), "answer")).toBe('["1", "二", "", "x"]');
  });

  it.each(["solve", "material"] as const)("a %s draft drops the answer line", (kind) => {
    const shape = kind === "solve" ? STRUCTURED_SHAPES.solve : STRUCTURED_SHAPES.material;
    const withAnswer = shape.replace("%%END-META", "%% answer: [A]\n%%END-META");
    const text = writeDraft(withAnswer, draftOf(withAnswer));
    expect(readMetaScalar(text, "answer")).toBeUndefined();
    expect(text).not.toContain("answer:");
  });

  it("judge drafts write the mark right after the stem", () => {
    const d = draftOf(STRUCTURED_SHAPES.judgeFalseMiddle);
    expect(d.stem).toBe("空集是任何集合的真子集 。");
    expect(d.correct).toBe(false);
    const text = writeDraft(STRUCTURED_SHAPES.judgeFalseMiddle, { ...d, correct: true });
    expect(text).toContain("\\begin{question}\n空集是任何集合的真子集 。\\paren[\\true]\n\\end{question}");
    expect(readMetaScalar(text, "answer")).toBe("true");
  });

  it("keeps unknown META keys and the version, and writes analysis entries as text blocks", () => {
    const source = STRUCTURED_SHAPES.choiceSolutionAnalysis.replace("v=0.1", "v=0.2");
    const d = draftOf(source);
    expect(d.analysis).toEqual([
      { label: "思路", content: "先比较大小。" },
      { label: "", content: "无标签" },
    ]);
    const text = writeDraft(source, { ...d, analysis: [...d.analysis, { label: " ", content: "  " }, { label: "新", content: "补充" }] });
    expect(readMetaVersion(text)).toBe("v=0.2");
    expect(readMetaForm(text)._extra).toEqual({ custom_key: "保留" });
    expect(text.endsWith("\\end{solution}\n\n\\iffalse %%ANALYSIS:text:思路\n先比较大小。\n\\fi\n\n\\iffalse %%ANALYSIS:text\n无标签\n\\fi\n\n\\iffalse %%ANALYSIS:text:新\n补充\n\\fi\n")).toBe(true);
  });

  it("a source without META gets a block with the default version", () => {
    const text = writeDraft(STRUCTURED_SHAPES.solveNoMeta, draftOf(STRUCTURED_SHAPES.solveNoMeta));
    expect(text).toBe("%%KOVRIN-META v=0.1\n%%END-META\n\n\\begin{question}\n证明 $\\sqrt2$ 是无理数。\n\\end{question}\n\\begin{solution}\n反证法。\n\\end{solution}\n");
  });

  it("material problems follow their layout, edits included", () => {
    const d = draftOf(STRUCTURED_SHAPES.materialPartsOrder);
    const [first, second] = d.problems;
    expect(first.kind).toBe("choice");
    expect(first.choicesPrefix).toBe("(双栏)");
    expect(first.layout?.map((p) => p.type)).toEqual(["text", "choices", "text", "solution", "text"]);
    expect(first.segments).toEqual(["", "选出正确项", "尾"]);
    expect(second.kind).toBe("judge");
    expect(second.layout?.map((p) => p.type)).toEqual(["text", "solution", "text", "judge", "text"]);
    const edited: ProblemDraft = { ...first, stem: "前置", choices: [{ text: "甲", correct: false }, { text: "乙", correct: true }], solution: "乙对" };
    const text = writeDraft(STRUCTURED_SHAPES.materialPartsOrder, { ...d, problems: [edited, { ...second, correct: false }] });
    expect(text).toContain(
      "\\begin{question}\n材料\\begin{problem}前置\\begin{choices}(双栏)\\item 甲\n\\item* 乙\n\\end{choices}选出正确项\\begin{solution}乙对\\end{solution}尾\\end{problem}\n" +
        "\\begin{problem}\\begin{solution}先解\\end{solution}再判 \\paren[\\false]\\end{problem}\n\\end{question}",
    );
    const reread = draftOf(text);
    expect(reread.problems[0].choices.map((c) => c.correct)).toEqual([false, true]);
    expect(reread.problems[1].correct).toBe(false);
  });

  it("problems added in the form are written by kind", () => {
    const d = draftOf(STRUCTURED_SHAPES.material);
    const added = (p: Partial<ProblemDraft>): ProblemDraft => ({
      kind: "solve", stem: "", segments: [], blanks: [], choices: [], choiceMode: "single", correct: false, solution: "", followingContent: "", ...p,
    });
    const problems = [
      added({ kind: "choice", stem: "选", choices: [{ text: "a", correct: true }, { text: "b", correct: false }] }),
      added({ kind: "judge", stem: "判", correct: true }),
      added({ kind: "fill", segments: ["填 ", " 完"], blanks: ["7"] }),
      added({ kind: "solve", stem: "解" }),
      added({ kind: "judge", stem: "再判", correct: false, solution: "理由" }),
    ];
    const text = writeDraft(STRUCTURED_SHAPES.material, { ...d, problems });
    expect(text).toContain(
      "\\begin{problem}选\n\\begin{choices}\n\\item* a\n\\item b\n\\end{choices}\\end{problem}\n" +
        "\\begin{problem}判\\paren[\\true]\\end{problem}\n" +
        "\\begin{problem}填 \\fillin[7] 完\\end{problem}\n" +
        "\\begin{problem}解\n\\begin{solution}\\end{solution}\\end{problem}\n" +
        "\\begin{problem}再判\\paren[\\false]\n\\begin{solution}理由\\end{solution}\\end{problem}\n",
    );
    expect(draftOf(text).problems.map((p) => p.kind)).toEqual(["choice", "judge", "fill", "solve", "judge"]);
  });

  it.each(["choice", "judge", "fill", "solve"] as const)("an empty added %s problem reads back as a draft of its kind", (kind) => {
    const d = draftOf(STRUCTURED_SHAPES.material);
    const text = writeDraft(STRUCTURED_SHAPES.material, { ...d, problems: [...d.problems, addedProblem(kind)] });
    const reread = draftOf(text);
    expect(reread.kind).toBe("material");
    expect(reread.problems.map((p) => p.kind)).toEqual([...d.problems.map((p) => p.kind), kind]);
  });

  it("a draft that does not read back as its kind fails with serializeMismatch", () => {
    const d = draftOf(STRUCTURED_SHAPES.choiceSingle);
    let error: unknown;
    try {
      writeDraft(STRUCTURED_SHAPES.choiceSingle, { ...d, choices: [] });
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(DraftWriteError);
    expect(error).toMatchObject({ key: "editor:structuredEditor.serializeMismatch", values: { reparsedKind: "unknown", draftKind: "choice" } });
  });

  it("a solve draft with an empty solution may read back as unknown", () => {
    const d = draftOf(STRUCTURED_SHAPES.solve);
    const text = writeDraft(STRUCTURED_SHAPES.solve, { ...d, solution: "  " });
    expect(parseQuestion(text).kind).toBe("unknown");
    expect(text).not.toContain("solution");
  });
});

describe("the form's label checks", () => {
  it.each([
    [[{ label: "思路", content: "" }, { label: "", content: "x" }], undefined],
    [[{ label: "两 词", content: "" }], "editor:structuredEditor.analysisLabelHasWhitespace"],
    [[{ label: "a\nb", content: "" }], "editor:structuredEditor.analysisLabelHasWhitespace"],
    [[{ label: "同", content: "1" }, { label: "同", content: "2" }], "editor:structuredEditor.duplicateAnalysisLabel"],
    [[{ label: "", content: "1" }, { label: "", content: "2" }], "editor:structuredEditor.duplicateAnalysisLabel"],
  ])("%j", (analysis, key) => {
    expect(checkAnalysisLabels(analysis)?.key).toBe(key);
  });
});
