// The analysis view (教研分析): tabs for the accuracy distribution, the knowledge-point
// aggregation and trend (both narrowed by the chapter filter), the quality matrix and the
// knowledge graph of the subject's chapters. Each tab asks the back end when it is shown and
// again when the subject, chapter, trash or data revision changes; only the latest reply of a
// tab is applied, and a failed one keeps the figures already on screen.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { facetsOf } from "../facets";
import type { CallArgs, CommandName, CommandResult, Invoke } from "../../ipc/commands";
import { useController } from "../../shared/useController";
import { ReplyController, type ReplyDeps, type ReplyState } from "./replyController";
import { accuracyOf, pointsOf, qualityOf, trendOf } from "./analysisData";
import { AccuracyChart, PointsTable, QualityMatrix, TrendChart } from "./charts";
import { KnowledgeGraph } from "./KnowledgeGraph";
import "./analysis.css";

export const TABS = [
  { id: "accuracy", label: "common:analysis.accuracyTab" },
  { id: "points", label: "common:analysis.kpTab" },
  { id: "trend", label: "common:analysis.trendTab" },
  { id: "quality", label: "common:analysis.qualityMatrixTab" },
  { id: "graph", label: "common:analysis.knowledgeGraphTab" },
] as const;
export type Tab = (typeof TABS)[number]["id"];

/** The tabs the chapter filter narrows. */
const CHAPTERED: ReadonlySet<Tab> = new Set(["points", "trend"]);

/**
 * The latest reply of `name` with `args` (null: ask nothing now), read by `read`; asked again
 * when the arguments or `revision` change.
 */
function useReply<N extends CommandName, T>(
  invoke: Invoke,
  name: N,
  args: CallArgs<N> | null,
  revision: number,
  read: (reply: CommandResult<N>) => T,
  onFailure: (e: unknown) => void,
): ReplyState<T> {
  const c = useController((d: ReplyDeps<N, T>) => new ReplyController(d), { invoke, name, read, onFailure });
  const state = useSyncExternalStore(c.subscribe, c.state, c.state);
  const key = args === null ? null : JSON.stringify([args, revision]);
  useEffect(() => {
    if (key !== null) void c.ask(JSON.parse(key)[0] as CallArgs<N>);
  }, [c, invoke, name, key]);
  return state;
}

export function AnalysisView(props: {
  invoke: Invoke;
  /** The active subject. */
  subject: string;
  trash: readonly string[];
  /** Increased after saves, imports and AI applications. */
  revision: number;
  onOpenQuestion: (id: string) => void;
  onFailure: (error: unknown) => void;
}) {
  const { invoke, subject, trash, revision, onOpenQuestion, onFailure } = props;
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>("accuracy");
  const [chapter, setChapter] = useState("");
  // A new subject has other chapters.
  useEffect(() => setChapter(""), [subject]);

  const facets = useReply(invoke, "facets", { subject, excludeIds: [...trash] }, revision, facetsOf, onFailure);
  const scoped = (withChapter: boolean) => ({ subject, chapter: withChapter && chapter !== "" ? chapter : null });
  const accuracy = useReply(invoke, "accuracy_distribution", tab === "accuracy" ? scoped(false) : null, revision, accuracyOf, onFailure);
  const points = useReply(invoke, "knowledge_point_aggregation", tab === "points" ? scoped(true) : null, revision, pointsOf, onFailure);
  const trend = useReply(invoke, "knowledge_point_trend", tab === "trend" ? scoped(true) : null, revision, trendOf, onFailure);
  const quality = useReply(invoke, "quality_matrix", tab === "quality" ? {} : null, revision, qualityOf, onFailure);
  const chapters = useMemo(() => facets.data?.chapters ?? [], [facets.data]);

  const loading = (key: string) => <p className="kv-analysis-loading">{t(key)}</p>;
  let body: React.ReactNode;
  if (tab === "accuracy") body = accuracy.data ? <AccuracyChart data={accuracy.data} /> : loading("common:accuracy.loading");
  else if (tab === "points") body = points.data ? <PointsTable rows={points.data} /> : loading("common:kpAggregation.loading");
  else if (tab === "trend") body = trend.data ? <TrendChart points={trend.data} /> : loading("common:trend.loading");
  else if (tab === "quality") body = quality.data ? <QualityMatrix cells={quality.data} onOpen={onOpenQuestion} /> : null;
  else body = facets.data ? <KnowledgeGraph chapters={chapters} /> : null;

  return (
    <section className="kv-analysis" aria-label={t("common:analysis.title")}>
      <header className="kv-analysis-head">
        <h2>{t("common:analysis.title")}</h2>
        {subject !== "" && <span className="kv-analysis-subject">{subject}</span>}
        {CHAPTERED.has(tab) && (
          <label className="kv-analysis-chapter">
            {t("common:analysis.chapterFilter")}
            <select name="chapter" value={chapter} onChange={(e) => setChapter(e.target.value)}>
              <option value="">{t("common:analysis.allChapters")}</option>
              {chapters.map((c) => (
                <option key={c.name} value={c.name}>
                  {c.name}
                </option>
              ))}
            </select>
          </label>
        )}
      </header>
      <div className="kv-analysis-tabs" role="tablist">
        {TABS.map((x) => (
          <button key={x.id} type="button" role="tab" data-tab={x.id} aria-selected={tab === x.id} onClick={() => setTab(x.id)}>
            {t(x.label)}
          </button>
        ))}
      </div>
      <div className="kv-analysis-panel" role="tabpanel" data-tab={tab} aria-busy={[accuracy, points, trend, quality, facets].some((s) => s.loading) || undefined}>
        {body}
      </div>
    </section>
  );
}
