import { describe, expect, it, vi } from "vitest";
import {
  addHandoutBlock,
  chooseScenario,
  draftWorthSaving,
  emptyTemplateForm,
  exportBlocker,
  exportProgress,
  exportRefusal,
  groupNumeral,
  basketItemScore,
  groupsFromBasket,
  initialHandout,
  newPlan,
  pdfStale,
  planKey,
  planTotal,
  previewEligible,
  saveName,
  templateFormError,
  withTotal,
  type ExamPlan,
} from "./examPlan";
import { DraftAutosaver, type Timers } from "./composerTasks";

const plan = (over: Partial<ExamPlan> = {}): ExamPlan => withTotal({ ...newPlan("物理"), ...over });

describe("grouping a basket", () => {
  it("two single choice and one judge give 一、单选题 (2 × 5) and 二、判断题 (1 × 5), total 15", () => {
    const groups = groupsFromBasket([
      { qid: "j1", kind: "judge" },
      { qid: "c1", kind: "choice", choiceArity: "single" },
      { qid: "c2", kind: "choice", choiceArity: "single" },
    ]);
    expect(groups.map((g) => [g.title, g.items.map((i) => `${i.qid}:${i.score}`)])).toEqual([
      ["一、单选题", ["c1:5", "c2:5"]],
      ["二、判断题", ["j1:5"]],
    ]);
    expect(plan({ groups }).totalScore).toBe(15);
  });

  it("keeps the kind order and leaves out empty kinds", () => {
    const groups = groupsFromBasket([
      { qid: "x", kind: "unknown" },
      { qid: "m", kind: "material" },
      { qid: "s", kind: "solve" },
      { qid: "f", kind: "fill" },
      { qid: "mc", kind: "choice", choiceArity: "multi" },
    ]);
    expect(groups.map((g) => g.title)).toEqual(["一、多选题", "二、填空题", "三、解答题", "四、其他"]);
    expect(groups[2].items.map((i) => i.qid)).toEqual(["m", "s"]);
  });

  it("gives each item the points its question carries, 5 where it carries none", () => {
    const groups = groupsFromBasket([
      { qid: "c1", kind: "choice", choiceArity: "single", score: 12 },
      { qid: "c2", kind: "choice", choiceArity: "single" },
      { qid: "s1", kind: "solve", score: 20 },
    ]);
    expect(groups.map((g) => g.items.map((i) => `${i.qid}:${i.score}`))).toEqual([["c1:12", "c2:5"], ["s1:20"]]);
    expect(plan({ groups }).totalScore).toBe(37);
  });

  // A plan's scores are whole points from 1 up: anything else the META says falls back to 5.
  it.each([
    [12, 12],
    [1, 1],
    [150, 150],
    [2147483647, 2147483647],
    [undefined, 5],
    [0, 5],
    [-3, 5],
    [2.5, 5],
    [2147483648, 5],
    [Number.NaN, 5],
    [Number.POSITIVE_INFINITY, 5],
  ])("a META score of %s gives %i points", (score, want) => expect(basketItemScore(score)).toBe(want));

  it.each([
    [0, "一"],
    [9, "十"],
    [10, "第11"],
    [11, "第12"],
  ])("numeral of group %i is %s", (i, want) => expect(groupNumeral(i)).toBe(want));
});

describe("a new plan", () => {
  it("takes the library's subject, 数学 when none", () => {
    expect(newPlan("").subject).toBe("数学");
    expect(newPlan(undefined).subject).toBe("数学");
    const p = newPlan("化学");
    expect(p).toMatchObject({ subject: "化学", durationMin: 120, variant: "student", layout: { paper: "a4", titlePreset: "standard", sealline: false }, allowMissing: false, groups: [], totalScore: 0 });
  });
});

describe("validity", () => {
  const g = (scores: number[]) => ({ title: "一、单选题", items: scores.map((score, i) => ({ qid: `q${i}`, score })) });
  it.each<[string, ExamPlan, string | null, string | null, boolean]>([
    ["no group", plan({ name: "期中" }), "exam:composer.exportDisabledMinGroup", "exam:composer.errNoScoredItems", false],
    ["an empty group", plan({ name: "期中", groups: [g([5]), g([])] }), "exam:composer.exportDisabledEmptyGroup", null, false],
    ["total 0", plan({ name: "期中", groups: [g([0])] }), null, "exam:composer.errNoScoredItems", false],
    ["no name", plan({ name: "  ", groups: [g([3])] }), null, "exam:composer.errNoExamName", false],
    ["complete", plan({ name: "期中", groups: [g([3, 4])] }), null, null, true],
  ])("%s", (_, p, blocker, refusal, preview) => {
    expect(exportBlocker(p)).toBe(blocker);
    expect(exportRefusal(p)).toBe(refusal);
    expect(previewEligible(p)).toBe(preview);
  });

  it("the total follows every score change", () => {
    const p = plan({ groups: [g([5, 5])] });
    const changed = withTotal({ ...p, groups: [{ ...p.groups[0], items: [{ qid: "q0", score: 12 }, p.groups[0].items[1]] }] });
    expect(changed.totalScore).toBe(17);
    expect(planTotal(changed)).toBe(17);
  });
});

describe("staleness and drafts", () => {
  const base = plan({ name: "期中", groups: [{ title: "一、单选题", items: [{ qid: "a", score: 5 }] }] });
  it("the key ignores examId and member order", () => {
    expect(planKey({ ...base, examId: "e1" })).toBe(planKey(base));
    const reordered = Object.fromEntries(Object.entries(base).reverse()) as ExamPlan;
    expect(planKey(reordered)).toBe(planKey(base));
    expect(planKey({ ...base, variant: "teacher" })).not.toBe(planKey(base));
  });

  it.each([
    ["same plan", base, 0, false, false],
    ["variant changed", { ...base, variant: "teacher" }, 0, false, true],
    ["templates changed", base, 1, false, true],
    ["TeX edited", base, 0, true, true],
    ["only examId set", { ...base, examId: "x" }, 0, false, false],
  ])("%s", (_, p, rev, tex, want) => {
    expect(pdfStale({ planKey: planKey(base), templatesRevision: 0 }, p as ExamPlan, rev as number, tex as boolean)).toBe(want);
  });

  it("a draft needs a name or an item, and a change", () => {
    expect(draftWorthSaving(newPlan("数学"), null)).toBe(false);
    expect(draftWorthSaving({ ...newPlan("数学"), name: "x" }, null)).toBe(true);
    expect(draftWorthSaving(base, planKey(base))).toBe(false);
  });

  it("export progress counts seconds and never goes below zero", () => {
    expect(exportProgress(2500, 10000)).toEqual({ elapsed: 2, remaining: 8 });
    expect(exportProgress(12000, 10000)).toEqual({ elapsed: 12, remaining: 0 });
    expect(exportProgress(1000, null)).toEqual({ elapsed: 1, remaining: null });
  });

  it("save names fall back", () => {
    expect(saveName(" 期中 ", "paper", "pdf")).toBe("期中.pdf");
    expect(saveName("", "kovrin-exam", "zip")).toBe("kovrin-exam.zip");
  });
});

describe("template form", () => {
  const form = (id: string, wire: Partial<ReturnType<typeof emptyTemplateForm>["wire"]> = {}) => ({ id, wire: { ...emptyTemplateForm().wire, ...wire } });
  it.each<[string, ReturnType<typeof form>, string | null]>([
    ["a_b-1", form("a_b-1"), null],
    ["Con", form("Con"), "exam:templateSelector.invalidId"],
    ["con", form("con"), "exam:templateSelector.invalidId"],
    ["lpt9", form("lpt9"), "exam:templateSelector.invalidId"],
    ["com10 is allowed", form("com10"), null],
    ["-x", form("-x"), "exam:templateSelector.invalidId"],
    ["empty", form(""), "exam:templateSelector.invalidId"],
    ["64 chars", form("a".repeat(64)), null],
    ["65 chars", form("a".repeat(65)), "exam:templateSelector.invalidId"],
    ["existing", form("mine"), "exam:templateSelector.duplicateId"],
    ["zihao letters", form("t", { zihao: "5a" }), "exam:templateSelector.invalidZihao"],
    ["zihao 9 chars", form("t", { zihao: "-44444444" }), "exam:templateSelector.invalidZihao"],
    ["zihao empty", form("t", { zihao: "" }), "exam:templateSelector.invalidZihao"],
    ["paper b5", form("t", { paper: "b5" }), "exam:templateSelector.invalidPaper"],
    ["scenario without preset", form("t", { scenario: "workbook", defaultVariant: "student" }), "exam:templateSelector.scenarioDefaultsRequired"],
    ["name 129 bytes", form("t", { name: "題".repeat(43) }), "exam:templateSelector.nameTooLong"],
    ["name 128 bytes", form("t", { name: "a".repeat(128) }), null],
    ["preamble 65537 bytes", form("t", { rawPreamble: "x".repeat(65537) }), "exam:templateSelector.preambleTooLong"],
  ])("%s", (_, f, want) => expect(templateFormError(f, true, ["mine"])).toBe(want));

  it("editing keeps its own id", () => expect(templateFormError(form("mine"), false, ["mine"])).toBeNull());

  it("a scenario fills its defaults", () => {
    expect(chooseScenario(emptyTemplateForm().wire, "mistake-collection")).toMatchObject({ scenario: "mistake-collection", defaultVariant: "teacher", titlePreset: "minimal" });
    expect(chooseScenario(emptyTemplateForm().wire, "daily-practice")).toMatchObject({ defaultVariant: "mixed", titlePreset: "compact" });
  });
});

describe("handout", () => {
  it("a basket of three opens with cover, heading, summary, example with variation, practice", () => {
    const h = initialHandout("数学", ["a", "b", "c"]);
    expect(h.title).toBe("数学讲义");
    expect(h).toMatchObject({ answerDisplay: "appendix", showSource: false, showDifficulty: false, documentKind: "handout", documentId: null });
    expect(h.blocks).toEqual([
      { kind: "cover", subtitle: null },
      { kind: "heading", text: "学习目标与例题", level: 1 },
      { kind: "knowledgeSummary", text: "请在此填写知识摘要。" },
      { kind: "example", qid: "a", variationQids: ["b"] },
      { kind: "practice", qids: ["c"] },
    ]);
  });

  it("one question gives an example without variation and no practice", () => {
    expect(initialHandout("数学", ["a"]).blocks.slice(3)).toEqual([{ kind: "example", qid: "a", variationQids: [] }]);
  });

  it("a cover comes once and first", () => {
    const without = [{ kind: "pageBreak" as const }];
    const once = addHandoutBlock(without, { kind: "cover" });
    expect(once[0].kind).toBe("cover");
    expect(addHandoutBlock(once, { kind: "cover" })).toHaveLength(2);
    expect(addHandoutBlock(once, { kind: "practice", qids: [] }).at(-1)?.kind).toBe("practice");
  });
});

class FakeTimers implements Timers {
  now = 0;
  private next = 1;
  private pending = new Map<number, { at: number; fn: () => void }>();
  setTimeout(fn: () => void, ms: number) {
    const id = this.next++;
    this.pending.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(h: unknown) {
    this.pending.delete(h as number);
  }
  advance(ms: number) {
    this.now += ms;
    for (const [id, t] of [...this.pending]) {
      if (t.at <= this.now) {
        this.pending.delete(id);
        t.fn();
      }
    }
  }
}

describe("draft autosave", () => {
  const named = (name: string, score = 5): ExamPlan => plan({ name, groups: [{ title: "一、单选题", items: [{ qid: "a", score }] }] });

  it("saves once, a second after the last of several changes, and carries the first id on", async () => {
    const timers = new FakeTimers();
    const save = vi.fn(async (_p: ExamPlan) => ({ examId: "exam-1" }));
    const states: string[] = [];
    const saver = new DraftAutosaver(save, (s) => states.push(s), timers);
    saver.changed(named("a", 1));
    timers.advance(600);
    saver.changed(named("a", 2));
    timers.advance(600);
    saver.changed(named("a", 3));
    timers.advance(999);
    expect(save).not.toHaveBeenCalled();
    timers.advance(1);
    await saver.idle();
    expect(save).toHaveBeenCalledTimes(1);
    expect(save.mock.calls[0][0].groups[0].items[0].score).toBe(3);
    expect(states).toEqual(["saving", "saved"]);
    saver.changed(named("a", 4));
    timers.advance(1000);
    await saver.idle();
    expect(save.mock.calls[1][0].examId).toBe("exam-1");
  });

  it("an unchanged plan is not saved again; saves run one after another", async () => {
    const timers = new FakeTimers();
    let running = 0;
    let most = 0;
    const save = vi.fn(async () => {
      running++;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 5));
      running--;
      return { examId: "e" };
    });
    const saver = new DraftAutosaver(save, () => {}, timers);
    saver.changed(named("a"));
    timers.advance(1000);
    saver.changed(named("b"));
    timers.advance(1000);
    saver.changed(named("b"));
    timers.advance(1000);
    await saver.idle();
    expect(save).toHaveBeenCalledTimes(2);
    expect(most).toBe(1);
  });

  it("a failure is reported; reset drops a late reply and the pending save", async () => {
    const timers = new FakeTimers();
    const states: string[] = [];
    let release: (v: { examId: string }) => void = () => {};
    const save = vi.fn(() => new Promise<{ examId: string }>((r) => (release = r)));
    const saver = new DraftAutosaver(save, (s, _e, id) => states.push(id ? `${s}:${id}` : s), timers);
    saver.changed(named("a"));
    timers.advance(1000);
    await Promise.resolve();
    await Promise.resolve();
    saver.reset();
    release({ examId: "late" });
    saver.changed(named("b"));
    saver.reset();
    timers.advance(2000);
    await saver.idle();
    expect(states).toEqual(["saving"]);
    expect(save).toHaveBeenCalledTimes(1);

    const failing = new DraftAutosaver(async () => Promise.reject("[E-CMD-IO] disk"), (s) => states.push(s), timers);
    failing.changed(named("c"));
    timers.advance(1000);
    await failing.idle();
    expect(states.slice(-2)).toEqual(["saving", "failed"]);
  });

});
