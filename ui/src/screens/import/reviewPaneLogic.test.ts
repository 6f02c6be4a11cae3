import { describe, expect, it } from "vitest";
import { readDraft, type Draft } from "../../model/draft";
import { parseQuestion } from "../../model/questionSource";
import type { InboxItem } from "./inboxModel";
import { applyDraftEdit, editEnd, fieldHighlights, FULL_PAGE, neighbour, pageImagePath, recognitionProviders, regionBetween, regionOf } from "./reviewPaneLogic";

describe("confidence marks on the fields", () => {
  it.each<[string, Parameters<typeof fieldHighlights>[0], [string, string][]]>([
    ["a confident candidate has none", { confidence: 0.9, flags: [] }, []],
    ["a confidence at 0.7 is not low", { confidence: 0.7 }, []],
    ["a low confidence marks the stem", { confidence: 0.69 }, [["stem", "import:inbox.confidenceHighlightLowConfidence"]]],
    ["an invalid confidence marks nothing (the issues list says it)", { confidence: Number.NaN }, []],
    ["a flag with a reason shows the reason on its field", { confidence: 0.9, flags: [{ code: "ANSWER_INCOHERENT", reason: "答案不对", severity: "warn" }] }, [["answer", "import:inbox.confidenceHighlightFlagReason"]]],
    ["a flag without a reason shows its code's text", { confidence: 0.9, flags: [{ code: "TYPE_UNCERTAIN", reason: " ", severity: "info" }] }, [["type", "import:inbox.confidenceHighlightFlagCode.TYPE_UNCERTAIN"]]],
    ["an unknown flag code lands on the stem", { confidence: 0.9, flags: [{ code: "NEW_CODE", reason: "x", severity: "info" }] }, [["stem", "import:inbox.confidenceHighlightFlagReason"]]],
    [
      "the similarity check's own flag is told by its code, not its working note",
      { confidence: 0.9, flags: [{ code: "SEMANTIC_DEDUP_UNAVAILABLE", reason: "未配置 embedding_model，未执行 embedding 语义查重", severity: "info" }] },
      [["stem", "import:inbox.confidenceHighlightFlagCode.SEMANTIC_DEDUP_UNAVAILABLE"]],
    ],
    ["a mismatching answer check marks the answer", { confidence: 0.9, answer_verification: { status: "mismatch" } }, [["answer", "import:inbox.answerVerificationWarning"]]],
    ["a skipped answer check marks nothing", { confidence: 0.9, answer_verification: { status: "skipped" } }, []],
  ])("%s", (_name, c, want) => {
    expect(fieldHighlights(c).map((h) => [h.field, h.key])).toEqual(want);
  });
});

describe("re-recognition services", () => {
  it.each<[string, unknown, string[]]>([
    ["no custom list", null, ["mineru_saas", "mathpix"]],
    ["a custom provider of another name", [{ name: "我的 OCR" }], ["mineru_saas", "mathpix"]],
    ["the local MinerU", [{ name: "其他" }, { name: "本地 MinerU" }], ["mineru_saas", "mathpix", "custom:本地 MinerU"]],
  ])("%s", (_name, list, want) => {
    expect(recognitionProviders(list).map((p) => (p.kind === "custom" ? `custom:${p.name}` : p.kind))).toEqual(want);
  });
});

describe("regions", () => {
  it.each<[string, unknown, typeof FULL_PAGE]>([
    ["none is the whole page", null, FULL_PAGE],
    ["a stored one", { x: 0.1, y: 0.2, width: 0.3, height: 0.4 }, { x: 0.1, y: 0.2, width: 0.3, height: 0.4 }],
    ["a malformed one is the whole page", { x: 0.1, y: "0.2", width: 0.3, height: 0.4 }, FULL_PAGE],
  ])("%s", (_name, v, want) => expect(regionOf(v)).toEqual(want));

  it("a drag in any direction, clamped to the page", () => {
    expect(regionBetween({ x: 0.8, y: 0.9 }, { x: 0.2, y: 1.3 })).toEqual({ x: 0.2, y: 0.9, width: expect.closeTo(0.6), height: expect.closeTo(0.1) });
  });

  it("a click makes no region", () => {
    expect(regionBetween({ x: 0.5, y: 0.5 }, { x: 0.505, y: 0.7 })).toBeNull();
  });
});

it.each<[unknown, string | null]>([
  ["/home/t/扫描/page-1.PNG", "/home/t/扫描/page-1.PNG"],
  ["/home/t/卷.pdf", null],
  ["relative.png", null],
  [undefined, null],
])("the page image of source %j is %j", (ref, want) => expect(pageImagePath(ref)).toBe(want));

describe("the arrow keys' neighbours", () => {
  const row = (id: string, withCandidate: boolean) => ({ id, candidate: withCandidate ? { item_id: id } : null }) as unknown as InboxItem;
  const rows = [row("a", true), row("page", false), row("b", true), row("c", true)];
  it.each<[string, -1 | 1, string | undefined]>([
    ["a", 1, "b"],
    ["b", -1, "a"],
    ["c", 1, undefined],
    ["a", -1, undefined],
    ["gone", 1, undefined],
  ])("from %s by %i is %s, over rows without a candidate", (id, delta, want) => expect(neighbour(rows, id, delta)?.id).toBe(want));
});

describe("typing in the form", () => {
  const SOLVE = "%%KOVRIN-META v=0.1\n%% id: q-b1\n%% type: 解答题\n%%END-META\n\n\\begin{question}\n已知 $x+1=4$，求 $x$。\n\\end{question}\n\\begin{solution}\n$x=3$\n\\end{solution}\n";

  // The pane as a teacher drives it, one key at a time at the end of the stem box: while the
  // form holds, the key goes into the draft's stem; once the form gives up, into the source at
  // the caret it left.
  function typeIntoStem(source: string, keys: string) {
    let text = source;
    let draft: Draft | null = null;
    let caret: number | null = null;
    const views: string[] = [];
    for (const key of keys) {
      if (caret === null) {
        const base: Draft = draft ?? (readDraft(text) as { mode: "draft"; draft: Draft }).draft;
        const edit = applyDraftEdit(text, { ...base, stem: base.stem + key });
        views.push(edit.view);
        if (edit.view === "form") {
          text = edit.text;
          draft = { ...base, stem: base.stem + key };
        } else if (edit.view === "source") {
          text = edit.text;
          caret = edit.caret;
        } else {
          throw new Error(`refused at ${key}`);
        }
      } else {
        text = text.slice(0, caret) + key + text.slice(caret);
        caret += key.length;
        views.push("source");
      }
    }
    return { text, views };
  }

  it("keeps every key of a blank typed into a worked question's stem", () => {
    const { text, views } = typeIntoStem(SOLVE, " \\fillin[3]");
    expect(text).toContain("已知 $x+1=4$，求 $x$。 \\fillin[3]\n\\end{question}");
    // The form holds until the blank makes the question another kind; the rest goes on in the source.
    expect(views.indexOf("source")).toBeGreaterThan(0);
    expect(views.slice(views.indexOf("source")).every((v) => v === "source")).toBe(true);
    expect(text).toContain("\\begin{solution}\n$x=3$\n\\end{solution}");
    expect(parseQuestion(text).kind).toBe("fill");
    expect(parseQuestion(text).blanks).toEqual(["3"]);
  });

  it("says why the form gave up and puts the caret right after the key that did it", () => {
    const draft = (readDraft(SOLVE) as { mode: "draft"; draft: Draft }).draft;
    const before = applyDraftEdit(SOLVE, { ...draft, stem: `${draft.stem} \\filli` });
    expect(before.view).toBe("form");
    const text = (before as { text: string }).text;
    const edit = applyDraftEdit(text, { ...draft, stem: `${draft.stem} \\fillin` });
    expect(edit).toMatchObject({ view: "source", error: { key: "editor:structuredEditor.serializeMismatch", values: { draftKind: "solve" } } });
    const { text: kept, caret } = edit as { text: string; caret: number };
    expect(kept.slice(0, caret).endsWith("求 $x$。 \\fillin")).toBe(true);
  });

  it("refuses a bad analysis label without leaving the form or changing the text", () => {
    const draft = (readDraft(SOLVE) as { mode: "draft"; draft: Draft }).draft;
    const edit = applyDraftEdit(SOLVE, { ...draft, analysis: [{ label: "a b", content: "x" }] });
    expect(edit).toMatchObject({ view: "refused", toSource: false, error: { key: "editor:structuredEditor.analysisLabelHasWhitespace" } });
  });

  it.each<[string, string, string, number]>([
    ["a key added at the end of a line", "ab\ncd", "abX\ncd", 3],
    ["a key added at the very end", "ab", "abc", 3],
    ["a line that grew in the middle", "a\nb\nc", "a\nbXY\nc", 5],
    ["a text that lost a character", "abc", "ac", 1],
    ["a repeated letter typed again", "aa", "aaa", 3],
  ])("the edit of %s ends where it should", (_name, before, after, at) => {
    expect(editEnd(before, after)).toBe(at);
  });
});
