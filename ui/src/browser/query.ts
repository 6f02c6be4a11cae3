// What the browser asks the back end: the `search` query of the selection, search text, type,
// sort, filters and trash; which of the reply's ids still need their records; and the list's
// geometry for each view.
import type { BrowseQuery } from "../ipc/generated/commands";
import { filterQuery, type Filters } from "./filters";
import type { ListView } from "./listView";

/** The sidebar's entries, and what a click on one (or on a tag or a folder) selects. */
export type EntryKind = "all" | "unchaptered" | "random" | "inbox" | "analysis" | "tags" | "community" | "trash";
export type Selection = { kind: EntryKind } | { kind: "tag"; value: string } | { kind: "folder"; folderId: string };

export const ALL_TYPES = "全部";

export type Sort = "" | "relevance" | "time" | "difficulty" | "accuracy";

export interface BrowseInput {
  /** The active subject; empty or absent searches every subject. */
  subject?: string;
  selection: Selection;
  /** 全部 or one question type. */
  typeFilter: string;
  /** The search text after its pause. */
  text: string;
  trash: readonly string[];
  sort: Sort;
  filters: Filters;
  /** The random selection's seed, drawn anew each time the selection is chosen. */
  seed?: number;
  limit?: number;
}

/** The `search` query for what the user chose. */
export function browseQuery(input: BrowseInput): BrowseQuery {
  const q: BrowseQuery = {
    ...filterQuery(input.filters),
    selKind: input.selection.kind,
    typeFilter: input.typeFilter === "" ? ALL_TYPES : input.typeFilter,
    query: input.text.trim(),
    // Trashed ids stay out of every list; the trash selection lists exactly them.
    excludeIds: [...input.trash],
    sort: input.sort,
  };
  if (input.subject) q.subject = input.subject;
  if (input.selection.kind === "tag") q.selValue = input.selection.value;
  if (input.selection.kind === "folder") q.folderId = input.selection.folderId;
  if (input.selection.kind === "random") q.seed = input.seed ?? newSeed();
  if (input.limit !== undefined) q.limit = input.limit;
  return q;
}

export function newSeed(): number {
  return Math.floor(Math.random() * 2 ** 31);
}

/** The type filter falls back to 全部 when the chosen type is no longer offered. */
export function offeredType(typeFilter: string, offered: readonly string[]): string {
  return typeFilter === ALL_TYPES || offered.includes(typeFilter) ? typeFilter : ALL_TYPES;
}

/** The ids of a `search` reply; anything else in it is dropped. */
export function replyIds(reply: unknown): string[] {
  return Array.isArray(reply) ? reply.filter((x): x is string => typeof x === "string") : [];
}

/** Records fetched with one `get_questions`. */
export const FETCH_BATCH = 50;

/**
 * The visible ids to fetch: not cached, not already asked for, each once, in batches of at
 * most `batch`.
 */
export function batchesToFetch(visible: readonly string[], cached: (id: string) => boolean, pending: ReadonlySet<string>, batch = FETCH_BATCH): string[][] {
  const want: string[] = [];
  const seen = new Set<string>();
  for (const id of visible) {
    if (seen.has(id) || cached(id) || pending.has(id)) continue;
    seen.add(id);
    want.push(id);
  }
  const out: string[][] = [];
  for (let i = 0; i < want.length; i += batch) out.push(want.slice(i, i + batch));
  return out;
}

export const ROW_LIST = 188;
export const ROW_COMPACT = 124;
export const CARD_HEIGHT = 276;
export const CARD_WIDTH = 280;
export const GAP = 16;

/** Columns of the grid and waterfall views: (width − 16) / 280, at least one. */
export function cardColumns(width: number): number {
  return Math.max(1, Math.floor((width - GAP) / CARD_WIDTH));
}

export interface ViewGeometry {
  /** Virtual items: rows of the list views, rows of cards in the grid, cards in the waterfall. */
  count: number;
  lanes: number;
  /** Cards side by side (1 in the list views). */
  columns: number;
  /** The height an item is given until it was drawn and measured. */
  estimate: number;
}

export function viewGeometry(view: ListView, items: number, width: number): ViewGeometry {
  if (view === "list") return { count: items, lanes: 1, columns: 1, estimate: ROW_LIST };
  if (view === "compact") return { count: items, lanes: 1, columns: 1, estimate: ROW_COMPACT };
  const columns = cardColumns(width);
  // Grid cards stand in rows as tall as their tallest card (each row is measured); waterfall
  // cards fill the shortest lane.
  if (view === "card") return { count: Math.ceil(items / columns), lanes: 1, columns, estimate: CARD_HEIGHT + GAP };
  return { count: items, lanes: columns, columns, estimate: CARD_HEIGHT + GAP };
}

/** The ids a virtual item shows: one, or a grid row's cards. */
export function itemIds(view: ListView, ids: readonly string[], index: number, width: number): string[] {
  if (view !== "card") return ids[index] === undefined ? [] : [ids[index]];
  const columns = cardColumns(width);
  return ids.slice(index * columns, index * columns + columns);
}

const FILTER_KEYS = [
  "types",
  "chapter",
  "year",
  "score",
  "source",
  "knowledgePoint",
  "knowledgePoints",
  "tags",
  "excludeTags",
  "yearMin",
  "yearMax",
  "scoreMin",
  "scoreMax",
  "difficultyMin",
  "difficultyMax",
  "accuracyMin",
  "accuracyMax",
  "hasAnswer",
  "hasAnalysis",
  "hasImage",
  "hasTable",
  "hasMedia",
] as const;

/** Whether the query narrows by a filter of the panel (for the search telemetry). */
export function hasFilter(q: BrowseQuery): boolean {
  const r = q as Record<string, unknown>;
  return FILTER_KEYS.some((k) => r[k] !== undefined && r[k] !== null && !(Array.isArray(r[k]) && r[k].length === 0));
}
