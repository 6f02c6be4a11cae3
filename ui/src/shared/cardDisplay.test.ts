import { describe, expect, it } from "vitest";
import { parseQuestion } from "../model/questionSource";
import { DEFAULT_CARD_DISPLAY, cardFacts, readCardDisplay, writeCardDisplay, type CardDisplay } from "./cardDisplay";
import { KEYS, type Store } from "./storage";

function memory(initial: Record<string, string> = {}): Store & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (k) => data[k] ?? null,
    setItem: (k, v) => void (data[k] = v),
    removeItem: (k) => void delete data[k],
  };
}

const SOURCE = [
  "%%KOVRIN-META v=0.1",
  "%% id: q-1",
  "%% type: 单选题",
  "%% difficulty: 60",
  "%% source: 2024 北京卷",
  "%% year: 2024",
  "%% tags: [函数, 易错]",
  "%% points: [单调性]",
  "%%END-META",
  "\\begin{question}",
  "函数 $f(x)=x^2$ 在哪个区间单调递增？",
  "\\begin{choices}",
  "\\item $(-\\infty,0)$",
  "\\item* $(0,+\\infty)$",
  "\\end{choices}",
  "\\end{question}",
].join("\n");

describe("readCardDisplay", () => {
  it("gives the built-in display for nothing stored or a broken record", () => {
    expect(readCardDisplay(memory())).toEqual(DEFAULT_CARD_DISPLAY);
    expect(readCardDisplay(memory({ [KEYS.cardDisplay]: "{oops" }))).toEqual(DEFAULT_CARD_DISPLAY);
    expect(readCardDisplay(memory({ [KEYS.cardDisplay]: "[1]" }))).toEqual(DEFAULT_CARD_DISPLAY);
  });

  it.each([
    [{ showAnswer: false }, { showAnswer: false, showSolution: false }],
    [{ showAnswer: false, showSolution: true }, { showAnswer: false, showSolution: true }],
    [{ showTags: "no", stemLines: 3 }, { showTags: true, stemLines: 3 }],
    [{ stemLines: -1 }, { stemLines: 0 }],
    [{ stemLines: 2.5 }, { stemLines: 0 }],
  ])("stored %j reads as %j", (stored, want) => {
    const got = readCardDisplay(memory({ [KEYS.cardDisplay]: JSON.stringify(stored) }));
    expect(got).toMatchObject(want);
  });

  it("reads back what was written", () => {
    const store = memory();
    const d: CardDisplay = { ...DEFAULT_CARD_DISPLAY, showDifficulty: false, showPoints: true, stemLines: 2 };
    writeCardDisplay(store, d);
    expect(readCardDisplay(store)).toEqual(d);
  });
});

describe("cardFacts", () => {
  const q = parseQuestion(SOURCE);
  const fields = (d: Partial<CardDisplay>) => cardFacts(q, { ...DEFAULT_CARD_DISPLAY, ...d }).map((f) => f.field);

  it("the built-in display shows choices, answer, difficulty, source, year and tags, not points", () => {
    expect(fields({})).toEqual(["choices", "answer", "difficulty", "source", "year", "tags"]);
    const facts = cardFacts(q, DEFAULT_CARD_DISPLAY);
    expect(facts.find((f) => f.field === "answer")?.text).toBe("B");
    expect(facts.find((f) => f.field === "tags")?.text).toBe("函数、易错");
  });

  it("each switch takes its field away or adds it", () => {
    expect(fields({ showChoices: false, showDifficulty: false, showTags: false })).toEqual(["answer", "source", "year"]);
    expect(fields({ showPoints: true })).toContain("points");
    expect(fields({ showAnswer: false })).not.toContain("answer");
  });

  it("an inline answer is marked to follow the stem", () => {
    expect(cardFacts(q, { ...DEFAULT_CARD_DISPLAY, answerInline: true }).find((f) => f.field === "answer")?.inline).toBe(true);
    expect(cardFacts(q, DEFAULT_CARD_DISPLAY).find((f) => f.field === "answer")?.inline).toBeUndefined();
  });
});
