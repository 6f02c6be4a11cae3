// What the filter panel, the tag list and the analysis read of a `facets` reply: the chapters,
// tags, sources and knowledge points with their question counts, entries without a name left out.
export interface NameCount {
  name: string;
  count: number;
}

export interface Facets {
  chapters: NameCount[];
  tags: NameCount[];
  sources: NameCount[];
  points: NameCount[];
  untagged: number;
}

const nameCounts = (v: unknown, key = "name"): NameCount[] =>
  Array.isArray(v)
    ? v.flatMap((e): NameCount[] => {
        const o = e as Record<string, unknown> | null;
        const name = o?.[key];
        return typeof name === "string" && name !== "" ? [{ name, count: typeof o?.count === "number" ? o.count : 0 }] : [];
      })
    : [];

export function facetsOf(reply: unknown): Facets {
  const r = (reply ?? {}) as Record<string, unknown>;
  const untagged = (r.counts as { untagged?: unknown } | undefined)?.untagged;
  return {
    chapters: nameCounts(r.chapters, "path"),
    tags: nameCounts(r.tags),
    sources: nameCounts(r.sources),
    points: nameCounts(r.points),
    untagged: typeof untagged === "number" ? untagged : 0,
  };
}
