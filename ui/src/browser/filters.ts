// The filter panel's state and what of it reaches the query. Numbers are kept as typed, so a
// half-typed or wrong value stays in its field (marked) and is left out of the query rather
// than sent as something the user did not mean.

export type Tri = "any" | "with" | "without";

export interface Filters {
  types: string[];
  chapter: string;
  source: string;
  knowledgePoints: string[];
  pointsAny: boolean;
  tags: string[];
  tagsAny: boolean;
  excludeTags: string[];
  yearMin: string;
  yearMax: string;
  scoreMin: string;
  scoreMax: string;
  difficultyMin: string;
  difficultyMax: string;
  accuracyMin: string;
  accuracyMax: string;
  hasAnswer: Tri;
  hasAnalysis: Tri;
  hasImage: boolean;
  hasTable: boolean;
  hasMedia: boolean;
}

export const NO_FILTERS: Filters = {
  types: [],
  chapter: "",
  source: "",
  knowledgePoints: [],
  pointsAny: false,
  tags: [],
  tagsAny: false,
  excludeTags: [],
  yearMin: "",
  yearMax: "",
  scoreMin: "",
  scoreMax: "",
  difficultyMin: "",
  difficultyMax: "",
  accuracyMin: "",
  accuracyMax: "",
  hasAnswer: "any",
  hasAnalysis: "any",
  hasImage: false,
  hasTable: false,
  hasMedia: false,
};

/** The question types the panel offers (the type filter's names without 全部). */
export const FILTER_TYPES = ["单选题", "多选题", "填空题", "判断题", "解答题", "材料题"] as const;

export type NumberField = "yearMin" | "yearMax" | "scoreMin" | "scoreMax" | "difficultyMin" | "difficultyMax" | "accuracyMin" | "accuracyMax";

// Years are whole numbers, scores any number not below 0, difficulty and accuracy whole per cent.
const NUMBER_RULES: Record<NumberField, { integer: boolean; min?: number; max?: number }> = {
  yearMin: { integer: true },
  yearMax: { integer: true },
  scoreMin: { integer: false, min: 0 },
  scoreMax: { integer: false, min: 0 },
  difficultyMin: { integer: true, min: 0, max: 100 },
  difficultyMax: { integer: true, min: 0, max: 100 },
  accuracyMin: { integer: true, min: 0, max: 100 },
  accuracyMax: { integer: true, min: 0, max: 100 },
};
export const NUMBER_FIELDS = Object.keys(NUMBER_RULES) as NumberField[];

/** The number in a field: null when empty, "invalid" when it is no number the field takes. */
export function fieldNumber(field: NumberField, text: string): number | null | "invalid" {
  const t = text.trim();
  if (t === "") return null;
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(t)) return "invalid";
  const v = Number(t);
  const rule = NUMBER_RULES[field];
  if (!Number.isFinite(v) || (rule.integer && !Number.isInteger(v))) return "invalid";
  if ((rule.min !== undefined && v < rule.min) || (rule.max !== undefined && v > rule.max)) return "invalid";
  return v;
}

export function invalidFields(f: Filters): NumberField[] {
  return NUMBER_FIELDS.filter((k) => fieldNumber(k, f[k]) === "invalid");
}

/** The query fields of the filters that are set and valid. */
export function filterQuery(f: Filters): Record<string, unknown> {
  const q: Record<string, unknown> = {};
  if (f.types.length > 0) q.types = f.types;
  if (f.chapter !== "") q.chapter = f.chapter;
  if (f.source !== "") q.source = f.source;
  if (f.knowledgePoints.length > 0) {
    q.knowledgePoints = f.knowledgePoints;
    if (f.pointsAny) q.knowledgePointMode = "any";
  }
  if (f.tags.length > 0) {
    q.tags = f.tags;
    if (f.tagsAny) q.tagMode = "any";
  }
  if (f.excludeTags.length > 0) q.excludeTags = f.excludeTags;
  for (const k of NUMBER_FIELDS) {
    const v = fieldNumber(k, f[k]);
    if (typeof v === "number") q[k] = v;
  }
  if (f.hasAnswer !== "any") q.hasAnswer = f.hasAnswer === "with";
  if (f.hasAnalysis !== "any") q.hasAnalysis = f.hasAnalysis === "with";
  if (f.hasImage) q.hasImage = true;
  if (f.hasTable) q.hasTable = true;
  if (f.hasMedia) q.hasMedia = true;
  return q;
}

/** The number beside the filter toggle: the filters that reach the query (a mode alone is none). */
export function activeFilterCount(f: Filters): number {
  return Object.keys(filterQuery(f)).filter((k) => k !== "knowledgePointMode" && k !== "tagMode").length;
}

/** The selections whose centre is no question list, where the filter panel stays shut. */
export function filtersApply(kind: string): boolean {
  return !["analysis", "tags", "community", "inbox"].includes(kind);
}
