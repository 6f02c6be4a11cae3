// The exam composer's plan and its rules, free of any screen: a new plan, the groups a basket
// opens with, the total, what may be exported or previewed, when the PDF is stale, the
// template form's checks and the handout's first blocks. The composer and the handout editor
// only call these.
//
//   const plan = withTotal({ ...newPlan("数学"), groups: groupsFromBasket(questions) });
//   exportBlocker(plan);   // null, or the catalogue key saying why export is off
import type { ExamGroupWire, ExamPlanWire, TemplateConfigWire } from "../ipc/generated/commands";

export type ExamPlan = ExamPlanWire;
export type ExamGroup = ExamGroupWire;

export const DEFAULT_SUBJECT = "数学";
export const DEFAULT_ITEM_SCORE = 5;
export const DEFAULT_DURATION_MIN = 120;

/** A plan as the composer starts it, before any group. */
export function newPlan(subject: string | null | undefined): ExamPlan {
  return {
    name: "",
    subject: subject && subject.trim() !== "" ? subject : DEFAULT_SUBJECT,
    totalScore: 0,
    durationMin: DEFAULT_DURATION_MIN,
    variant: "student",
    groups: [],
    layout: { paper: "a4", titlePreset: "standard", sealline: false },
    allowMissing: false,
  };
}

const NUMERALS = ["一", "二", "三", "四", "五", "六", "七", "八", "九", "十"];

/** The numeral a group's title starts with: 一 … 十, then "第11", "第12", …. */
export function groupNumeral(index: number): string {
  return index < NUMERALS.length ? NUMERALS[index] : `第${index + 1}`;
}

/** What the composer needs to know of a basket question to group it. */
export interface BasketQuestion {
  qid: string;
  kind: string; // "choice", "judge", "fill", "solve", "material", anything else
  choiceArity?: string; // "single" or "multi" for a choice
  score?: number; // the points the question's META gives it, when it gives a number
}

const MAX_ITEM_SCORE = 2147483647;

/**
 * The points a basket question brings to the paper: the score its META gives it when that is
 * a whole number of points above 0 (a plan's scores are whole numbers), else 5.
 */
export function basketItemScore(score: number | undefined): number {
  return score !== undefined && Number.isInteger(score) && score > 0 && score <= MAX_ITEM_SCORE ? score : DEFAULT_ITEM_SCORE;
}

const KIND_ORDER = ["单选题", "多选题", "判断题", "填空题", "解答题", "其他"] as const;

function kindGroup(q: BasketQuestion): (typeof KIND_ORDER)[number] {
  switch (q.kind) {
    case "choice":
      return q.choiceArity === "multi" ? "多选题" : "单选题";
    case "judge":
      return "判断题";
    case "fill":
      return "填空题";
    case "solve":
    case "material":
      return "解答题";
    default:
      return "其他";
  }
}

/**
 * The basket's questions grouped by kind, in the fixed kind order, each item at the points its
 * question carries (5 when it carries none).
 */
export function groupsFromBasket(questions: readonly BasketQuestion[]): ExamGroup[] {
  const byKind = new Map<string, BasketQuestion[]>();
  for (const q of questions) {
    const k = kindGroup(q);
    byKind.set(k, [...(byKind.get(k) ?? []), q]);
  }
  const groups: ExamGroup[] = [];
  for (const kind of KIND_ORDER) {
    const members = byKind.get(kind);
    if (!members) continue;
    groups.push({
      title: `${groupNumeral(groups.length)}、${kind}`,
      instruction: null,
      items: members.map((q) => ({ qid: q.qid, score: basketItemScore(q.score) })),
    });
  }
  return groups;
}

/** The sum of all item scores. */
export function planTotal(plan: Pick<ExamPlan, "groups">): number {
  let sum = 0;
  for (const g of plan.groups) for (const item of g.items) sum += Number.isFinite(item.score) ? item.score : 0;
  return sum;
}

/** The plan with its total set from its items: the total is never typed. */
export function withTotal(plan: ExamPlan): ExamPlan {
  const total = planTotal(plan);
  return plan.totalScore === total ? plan : { ...plan, totalScore: total };
}

export function groupSubtotal(group: ExamGroup): number {
  return planTotal({ groups: [group] });
}

/** Every question id of the plan, in paper order. */
export function planQids(plan: Pick<ExamPlan, "groups">): string[] {
  return plan.groups.flatMap((g) => g.items.map((i) => i.qid));
}

/** Why export is off (a catalogue key), or null when the plan can be exported. */
export function exportBlocker(plan: ExamPlan): string | null {
  if (plan.groups.length === 0) return "exam:composer.exportDisabledMinGroup";
  if (plan.groups.some((g) => g.items.length === 0)) return "exam:composer.exportDisabledEmptyGroup";
  return null;
}

/** Whether the live preview may render the plan. */
export function previewEligible(plan: ExamPlan): boolean {
  return exportBlocker(plan) === null && planTotal(plan) > 0 && plan.name.trim() !== "";
}

export const INPUT_PREFIX = "[E_INPUT] ";

/** The refusal an export meets before any command (its catalogue key), or null. */
export function exportRefusal(plan: ExamPlan): string | null {
  if (planTotal(plan) <= 0) return "exam:composer.errNoScoredItems";
  if (plan.name.trim() === "") return "exam:composer.errNoExamName";
  return null;
}

/** The plan without `examId`, as a text that two equal plans share. */
export function planKey(plan: ExamPlan): string {
  const { examId: _ignored, ...rest } = plan;
  return stableJson(rest);
}

function stableJson(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(stableJson).join(",")}]`;
  if (v && typeof v === "object") {
    const entries = Object.entries(v as Record<string, unknown>)
      .filter(([, x]) => x !== undefined)
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${entries.map(([k, x]) => `${JSON.stringify(k)}:${stableJson(x)}`).join(",")}}`;
  }
  return JSON.stringify(v ?? null);
}

/** Whether the draft autosave has something to write. */
export function draftWorthSaving(plan: ExamPlan, lastSavedKey: string | null): boolean {
  if (plan.name.trim() === "" && planQids(plan).length === 0) return false;
  return planKey(plan) !== lastSavedKey;
}

/** What the exported PDF was made from, to tell when it no longer matches. */
export interface ExportedState {
  planKey: string;
  templatesRevision: number;
}

export function pdfStale(exported: ExportedState | null, plan: ExamPlan, templatesRevision: number, texEdited: boolean): boolean {
  if (!exported) return false;
  return exported.planKey !== planKey(plan) || exported.templatesRevision !== templatesRevision || texEdited;
}

/** The export button's text while it runs: seconds so far, and what the estimate leaves. */
export function exportProgress(elapsedMs: number, estimateMs: number | null): { elapsed: number; remaining: number | null } {
  const elapsed = Math.floor(elapsedMs / 1000);
  const remaining = estimateMs === null ? null : Math.max(0, Math.ceil((estimateMs - elapsedMs) / 1000));
  return { elapsed, remaining };
}

/** A default file name for a save dialog. */
export function saveName(name: string, fallback: string, ext: string): string {
  const base = name.trim() === "" ? fallback : name.trim();
  return `${base}.${ext}`;
}

// ---------------------------------------------------------------------------------------------
// Templates

export const SCENARIO_DEFAULTS = {
  "gaokao-standard": { defaultVariant: "student", titlePreset: "standard" },
  "school-standard": { defaultVariant: "student", titlePreset: "standard" },
  "daily-practice": { defaultVariant: "mixed", titlePreset: "compact" },
  workbook: { defaultVariant: "student", titlePreset: "compact" },
  "mistake-collection": { defaultVariant: "teacher", titlePreset: "minimal" },
} as const;

export type Scenario = keyof typeof SCENARIO_DEFAULTS;

export interface TemplateForm {
  id: string;
  wire: TemplateConfigWire;
}

export function emptyTemplateForm(): TemplateForm {
  return { id: "", wire: { name: "", paper: "a4", zihao: "-4", sealline: false, rawPreamble: "", scenario: null, defaultVariant: null, titlePreset: null } };
}

const RESERVED = new Set(["con", "prn", "aux", "nul", ...[1, 2, 3, 4, 5, 6, 7, 8, 9].flatMap((n) => [`com${n}`, `lpt${n}`])]);
const utf8Length = (s: string) => new TextEncoder().encode(s).length;

/**
 * The first rule the template form breaks, as its catalogue key, or null. The id is checked
 * as typed: an upper-case letter is refused, not folded.
 */
export function templateFormError(form: TemplateForm, creating: boolean, existingIds: readonly string[]): string | null {
  const { id, wire } = form;
  if (!/^[a-z0-9_-]{1,64}$/.test(id) || id.startsWith("-") || RESERVED.has(id)) return "exam:templateSelector.invalidId";
  if (creating && existingIds.includes(id)) return "exam:templateSelector.duplicateId";
  if (!/^[0-9-]{1,8}$/.test(wire.zihao ?? "")) return "exam:templateSelector.invalidZihao";
  if (wire.paper !== "a4" && wire.paper !== "a3") return "exam:templateSelector.invalidPaper";
  if (wire.scenario && (!wire.defaultVariant || !wire.titlePreset)) return "exam:templateSelector.scenarioDefaultsRequired";
  if (utf8Length(wire.name ?? "") > 128) return "exam:templateSelector.nameTooLong";
  if (utf8Length(wire.rawPreamble ?? "") > 65536) return "exam:templateSelector.preambleTooLong";
  return null;
}

/** Choosing a scenario fills its default variant and title preset. */
export function chooseScenario(wire: TemplateConfigWire, scenario: Scenario | null): TemplateConfigWire {
  if (!scenario) return { ...wire, scenario: null };
  return { ...wire, scenario, ...SCENARIO_DEFAULTS[scenario] };
}

// ---------------------------------------------------------------------------------------------
// Handouts

export type HandoutBlock =
  | { kind: "cover"; subtitle?: string | null }
  | { kind: "heading"; text: string; level: number }
  | { kind: "knowledgeSummary"; text: string }
  | { kind: "example"; qid: string; variationQids: string[] }
  | { kind: "practice"; qids: string[] }
  | { kind: "pageBreak" };

export interface HandoutPlan {
  documentKind: "handout";
  documentId: string | null;
  title: string;
  subject: string;
  answerDisplay: "hidden" | "inline" | "appendix";
  showSource: boolean;
  showDifficulty: boolean;
  blocks: HandoutBlock[];
}

export const HANDOUT_HEADING = "学习目标与例题";
export const HANDOUT_SUMMARY = "请在此填写知识摘要。";

/** The handout a basket opens with. */
export function initialHandout(subject: string, qids: readonly string[]): HandoutPlan {
  const blocks: HandoutBlock[] = [{ kind: "cover", subtitle: null }, { kind: "heading", text: HANDOUT_HEADING, level: 1 }, { kind: "knowledgeSummary", text: HANDOUT_SUMMARY }];
  if (qids.length > 0) blocks.push({ kind: "example", qid: qids[0], variationQids: qids.slice(1, 2) });
  if (qids.length > 2) blocks.push({ kind: "practice", qids: qids.slice(2) });
  return { documentKind: "handout", documentId: null, title: `${subject}讲义`, subject, answerDisplay: "appendix", showSource: false, showDifficulty: false, blocks };
}

/** Adds a block: a cover only once and always first, any other block at the end. */
export function addHandoutBlock(blocks: readonly HandoutBlock[], block: HandoutBlock): HandoutBlock[] {
  if (block.kind === "cover") return blocks.some((b) => b.kind === "cover") ? [...blocks] : [block, ...blocks];
  return [...blocks, block];
}

/** A list of question ids typed with commas, spaces or new lines. */
export function parseIdList(text: string): string[] {
  return text
    .split(/[\s,，、]+/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}
