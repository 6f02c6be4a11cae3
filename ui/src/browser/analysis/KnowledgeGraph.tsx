// The read-only knowledge graph: the chapter tree of the subject's facets, laid out as a tidy
// tree (d3-hierarchy) in an SVG the user pans and zooms (d3-zoom: wheel, drag, the buttons and
// fitting the whole tree); a search marks the chapters it names and brings the first into view.
import { stratify, tree } from "d3-hierarchy";
import { select } from "d3-selection";
import { zoom, zoomIdentity, type ZoomBehavior } from "d3-zoom";
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { centreOn, chapterGraph, fitTransform, graphMatches, GRAPH_NODE_LIMIT, type Box, type ZoomTransform } from "./analysisData";

const ROW = 40;
const COLUMN = 200;
const ROOT = "\u0000";
const ZOOM_STEP = 1.25;
const SCALE_EXTENT: [number, number] = [0.1, 4];

interface Placed {
  id: string;
  label: string;
  count: number;
  x: number;
  y: number;
}

function layout(chapters: readonly { name: string; count: number }[]) {
  const graph = chapterGraph(chapters, GRAPH_NODE_LIMIT);
  if (graph.nodes.length === 0) return { graph, placed: [] as Placed[], box: { x: 0, y: 0, width: 0, height: 0 } };
  const rows = [{ id: ROOT, parentId: null as string | null }, ...graph.nodes.map((n) => ({ id: n.id, parentId: n.parent ?? ROOT }))];
  const root = stratify<{ id: string; parentId: string | null }>()
    .id((d) => d.id)
    .parentId((d) => d.parentId)(rows);
  tree<{ id: string; parentId: string | null }>().nodeSize([ROW, COLUMN])(root);
  const byId = new Map(graph.nodes.map((n) => [n.id, n]));
  const placed: Placed[] = [];
  for (const d of root.descendants()) {
    const n = byId.get(d.id!);
    // The tree grows to the right: depth across, breadth down.
    if (n) placed.push({ id: n.id, label: n.label, count: n.count, x: (d.depth - 1) * COLUMN, y: d.x ?? 0 });
  }
  const xs = placed.map((p) => p.x);
  const ys = placed.map((p) => p.y);
  // Room for the labels centred above the nodes.
  const half = COLUMN / 2;
  const box: Box = { x: Math.min(...xs) - half, y: Math.min(...ys) - ROW, width: Math.max(...xs) - Math.min(...xs) + 2 * half, height: Math.max(...ys) - Math.min(...ys) + ROW + 12 };
  return { graph, placed, box };
}

export function KnowledgeGraph({ chapters }: { chapters: readonly { name: string; count: number }[] }) {
  const { t } = useTranslation();
  const svgRef = useRef<SVGSVGElement | null>(null);
  const behaviour = useRef<ZoomBehavior<SVGSVGElement, unknown> | null>(null);
  const [view, setView] = useState<ZoomTransform>({ k: 1, x: 0, y: 0 });
  const [search, setSearch] = useState("");
  const [chosen, setChosen] = useState<string | null>(null);
  const { graph, placed, box } = useMemo(() => layout(chapters), [chapters]);
  const at = useMemo(() => new Map(placed.map((p) => [p.id, p])), [placed]);
  const matches = useMemo(() => new Set(graphMatches(graph.nodes, search)), [graph, search]);

  const apply = useCallback((to: ZoomTransform) => {
    const svg = svgRef.current;
    if (svg && behaviour.current) select(svg).call(behaviour.current.transform, zoomIdentity.translate(to.x, to.y).scale(to.k));
  }, []);
  const size = () => {
    const r = svgRef.current?.getBoundingClientRect();
    return { width: r?.width || 1, height: r?.height || 1 };
  };
  const fit = useCallback(() => {
    const { width, height } = size();
    apply(fitTransform(box, width, height, 24, SCALE_EXTENT[0], 1.5));
  }, [apply, box]);

  // Attached before the fitting below runs (layout effects run in their order).
  const drawn = placed.length > 0;
  useLayoutEffect(() => {
    const svg = svgRef.current;
    if (!svg) return;
    const z = zoom<SVGSVGElement, unknown>()
      .scaleExtent(SCALE_EXTENT)
      .on("zoom", (e: { transform: ZoomTransform }) => setView({ k: e.transform.k, x: e.transform.x, y: e.transform.y }));
    behaviour.current = z;
    select(svg).call(z);
    return () => {
      select(svg).on(".zoom", null);
      behaviour.current = null;
    };
  }, [drawn]);
  // A new tree starts fitted.
  useLayoutEffect(() => {
    if (placed.length > 0) fit();
  }, [placed, fit]);

  const onSearch = (text: string) => {
    setSearch(text);
    const first = graphMatches(graph.nodes, text)[0];
    const p = first === undefined ? undefined : at.get(first);
    if (!p) return;
    const { width, height } = size();
    apply(centreOn(p.x, p.y, Math.max(1, view.k), width, height));
  };

  if (graph.nodes.length === 0) return <p className="kv-analysis-empty kv-graph-empty">{t("common:analysis.knowledgeGraphEmpty")}</p>;
  const svg = svgRef.current;
  const by = (action: (z: ZoomBehavior<SVGSVGElement, unknown>, s: SVGSVGElement) => void) => () => {
    if (behaviour.current && svg) action(behaviour.current, svg);
  };
  return (
    <section className="kv-graph">
      <div className="kv-graph-tools">
        <input type="search" className="kv-graph-search" aria-label={t("common:analysis.knowledgeGraphSearch")} placeholder={t("common:analysis.knowledgeGraphSearch")} value={search} onChange={(e) => onSearch(e.target.value)} />
        <button type="button" className="kv-graph-zoom-in" onClick={by((z, s) => select(s).call(z.scaleBy, ZOOM_STEP))}>
          {t("common:analysis.knowledgeGraphZoomIn")}
        </button>
        <button type="button" className="kv-graph-zoom-out" onClick={by((z, s) => select(s).call(z.scaleBy, 1 / ZOOM_STEP))}>
          {t("common:analysis.knowledgeGraphZoomOut")}
        </button>
        <button type="button" className="kv-graph-fit" onClick={fit}>
          {t("common:analysis.knowledgeGraphFit")}
        </button>
        {chosen !== null && <span className="kv-graph-chosen">{t("common:analysis.knowledgeGraphSelected", { name: chosen })}</span>}
      </div>
      {graph.total > graph.nodes.length && (
        <p className="kv-analysis-hint kv-graph-truncated">{t("common:analysis.knowledgeGraphTruncated", { shown: graph.nodes.length, total: graph.total })}</p>
      )}
      <svg ref={svgRef} className="kv-graph-canvas" role="img" aria-label={t("common:analysis.knowledgeGraphAriaLabel")}>
        <g className="kv-graph-view" transform={`translate(${view.x},${view.y}) scale(${view.k})`} data-k={view.k}>
          {graph.relations.map((r) => {
            const a = at.get(r.from);
            const b = at.get(r.to);
            if (!a || !b) return null;
            const mid = (a.x + b.x) / 2;
            return <path key={`${r.from}\n${r.to}`} className="kv-graph-relation" data-from={r.from} data-to={r.to} d={`M${a.x},${a.y}C${mid},${a.y} ${mid},${b.y} ${b.x},${b.y}`} />;
          })}
          {placed.map((p) => (
            <g
              key={p.id}
              className={["kv-graph-node", matches.has(p.id) ? "kv-graph-match" : "", chosen === p.id ? "kv-graph-chosen-node" : ""].filter(Boolean).join(" ")}
              data-path={p.id}
              transform={`translate(${p.x},${p.y})`}
              onClick={() => setChosen(p.id)}
            >
              <circle r={6} />
              {/* Above the node, clear of the relations that leave it sideways. */}
              <text x={0} y={-10} textAnchor="middle">
                {p.label}
                {p.count > 0 && <tspan className="kv-graph-count">{` ${p.count}`}</tspan>}
              </text>
            </g>
          ))}
        </g>
      </svg>
    </section>
  );
}
