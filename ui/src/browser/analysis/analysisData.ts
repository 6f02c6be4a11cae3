// What the analysis view reads of the statistics commands' replies, how it writes their
// numbers, and the chapter tree its knowledge graph draws. The replies are read defensively:
// a field of the wrong kind reads as absent, never as a crash of the view.
import { KEYS, readJson, type Store } from "../../shared/storage";
import type { AccuracyBucket, AccuracyDistribution, QualityCell as QualityReply } from "../../ipc/generated/commands";

export type { AccuracyBucket, AccuracyDistribution };

export interface PointStat {
  point: string;
  count: number;
  withStats: number;
  avgPValue: number | null;
  lowConfidence: number;
  lastAssessed: string | null;
}

export interface TrendPoint {
  date: string;
  avgPValue: number | null;
  count: number;
  lowConfidence: number;
}

/** One question of the quality matrix, every figure present (null when unknown). */
export type QualityCell = Required<QualityReply>;

/** Fewer attempts than this make a question's figures unreliable (the back end's rule). */
export const MIN_ATTEMPTS = 30;

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const int = (v: unknown): number => num(v) ?? 0;
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const rows = (v: unknown): Obj[] => (Array.isArray(v) ? v.map(obj) : []);

export function accuracyOf(reply: unknown): AccuracyDistribution {
  const r = obj(reply);
  const buckets = rows(r.buckets).flatMap((b): AccuracyBucket[] => {
    const lo = num(b.lo);
    const hi = num(b.hi);
    return lo === null || hi === null ? [] : [{ lo, hi, count: int(b.count), lowConfidence: int(b.lowConfidence) }];
  });
  return { buckets, total: int(r.total), withStats: int(r.withStats) };
}

export function pointsOf(reply: unknown): PointStat[] {
  return rows(reply).flatMap((p): PointStat[] => {
    const point = str(p.point);
    if (point === null) return [];
    return [{ point, count: int(p.count), withStats: int(p.withStats), avgPValue: num(p.avgPValue), lowConfidence: int(p.lowConfidence), lastAssessed: str(p.lastAssessed) }];
  });
}

export function trendOf(reply: unknown): TrendPoint[] {
  return rows(reply).flatMap((p): TrendPoint[] => {
    const date = str(p.date);
    return date === null ? [] : [{ date, avgPValue: num(p.avgPValue), count: int(p.count), lowConfidence: int(p.lowConfidence) }];
  });
}

export function qualityOf(reply: unknown): QualityCell[] {
  return rows(reply).flatMap((c): QualityCell[] => {
    const id = str(c.id);
    return id === null ? [] : [{ id, pValue: num(c.pValue), discrimination: num(c.discrimination), attempts: num(c.attempts) }];
  });
}

/** A share from 0 to 1 as a whole percentage: 0.25 → "25%". */
export const percent = (x: number): string => `${Math.round(x * 100)}%`;

/** A band's range: "0%–10%". */
export const bandRange = (b: { lo: number; hi: number }): string => `${percent(b.lo)}–${percent(b.hi)}`;

/** A p-value or discrimination with two decimals; "—" when there is none. */
export const figure = (x: number | null): string => (x === null ? "—" : x.toFixed(2));

/** A cell without attempts, or with fewer than the minimum, gives unreliable figures. */
export const lowConfidenceCell = (c: QualityCell): boolean => c.attempts === null || c.attempts < MIN_ATTEMPTS;

/** The cells the scatter can place: both numbers present. */
export const placedCells = (cells: readonly QualityCell[]): QualityCell[] => cells.filter((c) => c.pValue !== null && c.discrimination !== null);

/** An axis' range: at least [lo, hi], widened to hold every value. */
export function axisRange(values: readonly number[], lo: number, hi: number): [number, number] {
  let a = lo;
  let b = hi;
  for (const v of values) {
    if (v < a) a = v;
    if (v > b) b = v;
  }
  return [a, b];
}

/** A linear map of [d0, d1] onto [r0, r1]; a range of one value maps onto the middle. */
export function linear(d0: number, d1: number, r0: number, r1: number): (v: number) => number {
  if (d1 === d0) return () => (r0 + r1) / 2;
  return (v) => r0 + ((v - d0) / (d1 - d0)) * (r1 - r0);
}

/**
 * The subject the analysis follows: the library's subjects (from `subjects`, most questions
 * first, the empty subject left out) followed by the administrator's preset subjects not among
 * them; the remembered one when it is offered, else the first; empty when there is none.
 */
export function activeSubject(subjectsReply: unknown, presets: readonly string[], remembered?: string): string {
  const offered: string[] = [];
  for (const s of rows(subjectsReply)) {
    const name = str(s.name);
    if (name && !offered.includes(name)) offered.push(name);
  }
  for (const p of presets) if (p && !offered.includes(p)) offered.push(p);
  if (remembered && offered.includes(remembered)) return remembered;
  return offered[0] ?? "";
}

/** The titles of the preset subjects in the administrator configuration last received. */
export function presetSubjects(store: Store | undefined): string[] {
  const config = readJson<unknown>(store, KEYS.adminConfig, null, (v): v is unknown => v !== null);
  return rows(obj(config).presetSubjects).flatMap((p) => {
    const title = str(p.title);
    return title ? [title] : [];
  });
}

export interface GraphNode {
  /** The chapter path. */
  id: string;
  /** Its last part. */
  label: string;
  /** The parent chapter's path; null at the top. */
  parent: string | null;
  /** Questions of exactly this chapter (0 for a chapter only its sub-chapters name). */
  count: number;
}

export interface ChapterGraph {
  nodes: GraphNode[];
  /** Each chapter to each of its sub-chapters, among the nodes drawn. */
  relations: { from: string; to: string }[];
  /** Nodes before the cut. */
  total: number;
}

/** The most nodes the graph draws; past it only the first ones (in tree order) are drawn. */
export const GRAPH_NODE_LIMIT = 200;

const SEPARATOR = "/";

/**
 * The chapter tree of the facets' chapter paths: one node per path and per path a longer one
 * names as its parent ("高一/函数/导数" implies "高一/函数" and "高一"), in tree order (a parent
 * before its sub-chapters, siblings in the order of their paths). Past `limit` nodes the rest
 * are cut; a parent always comes before its children, so every relation drawn joins two
 * drawn nodes.
 */
export function chapterGraph(chapters: readonly { name: string; count: number }[], limit = GRAPH_NODE_LIMIT): ChapterGraph {
  const counts = new Map<string, number>();
  for (const c of chapters) {
    const parts = c.name.split(SEPARATOR).filter((p) => p !== "");
    if (parts.length === 0) continue;
    for (let i = 1; i <= parts.length; i++) {
      const path = parts.slice(0, i).join(SEPARATOR);
      if (!counts.has(path)) counts.set(path, 0);
    }
    const path = parts.join(SEPARATOR);
    counts.set(path, (counts.get(path) ?? 0) + c.count);
  }
  const children = new Map<string | null, string[]>();
  for (const path of counts.keys()) {
    const cut = path.lastIndexOf(SEPARATOR);
    const parent = cut < 0 ? null : path.slice(0, cut);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent)!.push(path);
  }
  for (const list of children.values()) list.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const nodes: GraphNode[] = [];
  const stack: string[] = [...(children.get(null) ?? [])].reverse();
  while (stack.length > 0) {
    const path = stack.pop()!;
    const cut = path.lastIndexOf(SEPARATOR);
    nodes.push({ id: path, label: cut < 0 ? path : path.slice(cut + 1), parent: cut < 0 ? null : path.slice(0, cut), count: counts.get(path) ?? 0 });
    const kids = children.get(path) ?? [];
    for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]);
  }
  const drawn = nodes.slice(0, Math.max(0, limit));
  const relations = drawn.flatMap((n) => (n.parent === null ? [] : [{ from: n.parent, to: n.id }]));
  return { nodes: drawn, relations, total: nodes.length };
}

/** The nodes a search names: its text in the chapter path, letter case aside; none for no text. */
export function graphMatches(nodes: readonly GraphNode[], text: string): string[] {
  const t = text.trim().toLowerCase();
  if (t === "") return [];
  return nodes.filter((n) => n.id.toLowerCase().includes(t)).map((n) => n.id);
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ZoomTransform {
  k: number;
  x: number;
  y: number;
}

/**
 * The zoom that shows `content` whole and centred in a `width` × `height` view with `padding`
 * pixels around it, never enlarged past `maxScale` nor shrunk below `minScale`.
 */
export function fitTransform(content: Box, width: number, height: number, padding = 24, minScale = 0.1, maxScale = 1.5): ZoomTransform {
  const w = Math.max(1, content.width);
  const h = Math.max(1, content.height);
  const room = { w: Math.max(1, width - 2 * padding), h: Math.max(1, height - 2 * padding) };
  const k = Math.min(maxScale, Math.max(minScale, Math.min(room.w / w, room.h / h)));
  return { k, x: width / 2 - k * (content.x + w / 2), y: height / 2 - k * (content.y + h / 2) };
}

/** The zoom that puts the point (x, y) of the content in the view's centre at scale `k`. */
export function centreOn(x: number, y: number, k: number, width: number, height: number): ZoomTransform {
  return { k, x: width / 2 - k * x, y: height / 2 - k * y };
}
