// Which fields the question cards show and how many lines of the stem (0: all of it), from
// kv-card-display. A stored field missing or of the wrong type takes the built-in value; a record
// without showSolution takes showAnswer's. A write tells the drawn cards through a page event.
//
//   const d = readCardDisplay(pageStorage());
//   const facts = cardFacts(parseQuestion(raw), d);   // [{ field: "difficulty", text: "0.6" }, …]
import type { QuestionView } from "../model/questionSource";
import { KEYS, readJson, writeJson, type Store } from "./storage";

export const CARD_FLAGS = [
  "showType",
  "showDifficulty",
  "showChoices",
  "showAnswer",
  "answerInline",
  "showSolution",
  "showChapter",
  "showSource",
  "showYear",
  "showTags",
  "showPoints",
  "showAnalysis",
] as const;
export type CardFlag = (typeof CARD_FLAGS)[number];

/** The flags the card tab offers: all of them. */
export const CARD_TAB_FLAGS: readonly CardFlag[] = CARD_FLAGS;

/** The catalogue key of a flag's label in the card tab: the type and the chapter are named by
 *  the shared terms the rest of the interface uses for them. */
export function cardFlagLabelKey(flag: CardFlag): string {
  if (flag === "showType") return "SharedTerms:questionType";
  if (flag === "showChapter") return "SharedTerms:chapter";
  return `settings:card.field.${flag}`;
}

export type CardDisplay = Record<CardFlag, boolean> & { stemLines: number };

export const DEFAULT_CARD_DISPLAY: CardDisplay = {
  showType: true,
  showDifficulty: true,
  showChoices: true,
  showAnswer: true,
  answerInline: false,
  showSolution: true,
  showChapter: true,
  showSource: true,
  showYear: true,
  showTags: true,
  showPoints: false,
  showAnalysis: false,
  stemLines: 0,
};

export const CARD_DISPLAY_EVENT = "kv-card-display-changed";

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function readCardDisplay(store: Store | undefined): CardDisplay {
  const raw = readJson(store, KEYS.cardDisplay, {} as Record<string, unknown>, isRecord);
  const out = { ...DEFAULT_CARD_DISPLAY };
  for (const f of CARD_FLAGS) if (typeof raw[f] === "boolean") out[f] = raw[f];
  if (typeof raw.showSolution !== "boolean" && typeof raw.showAnswer === "boolean") out.showSolution = raw.showAnswer;
  const lines = raw.stemLines;
  if (typeof lines === "number" && Number.isInteger(lines) && lines >= 0) out.stemLines = lines;
  return out;
}

export function writeCardDisplay(store: Store | undefined, d: CardDisplay): void {
  writeJson(store, KEYS.cardDisplay, d);
  if (typeof window !== "undefined") window.dispatchEvent(new Event(CARD_DISPLAY_EVENT));
}

export type CardFactField = "difficulty" | "choices" | "answer" | "solution" | "chapter" | "source" | "year" | "tags" | "points" | "analysis";

export interface CardFact {
  field: CardFactField;
  /** The field's text; question text (in the question language) when `tex` is set. */
  text: string;
  /** Question text, typeset as the stem is. */
  tex?: boolean;
  /** The choices with their letters, each choice's text in the question language. */
  choices?: { letter: string; tex: string }[];
  /** The answer drawn right after the stem rather than below it. */
  inline?: boolean;
}

const LETTERS = "ABCDEFGHIJ";

/** The question's answer as one line: the correct choices' letters, the judgement, the blanks or the stored answer. */
export function answerLine(q: QuestionView): string {
  const correct = q.choices.flatMap((c, i) => (c.correct ? [LETTERS[i] ?? String(i + 1)] : []));
  if (correct.length > 0) return correct.join("");
  if (q.judge !== undefined) return q.judge ? "√" : "×";
  if (q.blanks.length > 0) return q.blanks.join("；");
  return q.answerMeta ?? "";
}

/** What a card shows below its stem, in this order, empty fields left out. */
export function cardFacts(q: QuestionView, d: CardDisplay): CardFact[] {
  const facts: CardFact[] = [];
  const add = (on: boolean, field: CardFactField, text: string | undefined, tex = false) => {
    if (on && text !== undefined && text.trim() !== "") facts.push(tex ? { field, text, tex } : { field, text });
  };
  const choices = q.choices.map((c, i) => ({ letter: LETTERS[i] ?? String(i + 1), tex: c.text }));
  if (d.showChoices && choices.length > 0) facts.push({ field: "choices", text: choices.map((c) => `${c.letter}. ${c.tex}`).join("  "), choices });
  add(d.showAnswer, "answer", answerLine(q), true);
  if (d.answerInline && facts.length > 0 && facts[facts.length - 1]!.field === "answer") facts[facts.length - 1]!.inline = true;
  add(d.showSolution, "solution", q.solution, true);
  add(d.showAnalysis, "analysis", q.analysis.filter((a) => a.type === "text").map((a) => a.content).join("\n"), true);
  add(d.showDifficulty, "difficulty", q.difficulty === undefined ? undefined : String(q.difficulty));
  add(d.showChapter, "chapter", q.chapter);
  add(d.showSource, "source", q.source);
  add(d.showYear, "year", q.year === undefined ? undefined : String(q.year));
  add(d.showTags, "tags", q.tags.join("、"));
  add(d.showPoints, "points", q.points.join("、"));
  return facts;
}
