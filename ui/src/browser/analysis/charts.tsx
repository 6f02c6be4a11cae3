// The charts of the analysis tabs, drawn as plain SVG: each has few marks (ten bands, one point
// per date or question), every mark carries its figures as text the page can be read by, and a
// question's mark is a control that opens it.
import { useTranslation } from "react-i18next";
import { formatDate } from "../../i18n/dateTime";
import {
  axisRange,
  bandRange,
  figure,
  linear,
  lowConfidenceCell,
  MIN_ATTEMPTS,
  percent,
  placedCells,
  type AccuracyDistribution,
  type PointStat,
  type QualityCell,
  type TrendPoint,
} from "./analysisData";

const W = 640;
const H = 280;
const M = { top: 36, right: 16, bottom: 48, left: 48 };

function Empty({ title, hint }: { title: string; hint?: string }) {
  return (
    <div className="kv-analysis-empty">
      <strong>{title}</strong>
      {hint && <p>{hint}</p>}
    </div>
  );
}

export function AccuracyChart({ data }: { data: AccuracyDistribution }) {
  const { t } = useTranslation();
  const low = data.buckets.reduce((s, b) => s + b.lowConfidence, 0);
  const most = Math.max(1, ...data.buckets.map((b) => b.count));
  const slot = (W - M.left - M.right) / Math.max(1, data.buckets.length);
  const y = linear(0, most, H - M.bottom, M.top);
  return (
    <section className="kv-accuracy">
      <header>
        <h3>{t("common:accuracy.title")}</h3>
        <p>{t("common:accuracy.subtitle")}</p>
      </header>
      <dl className="kv-analysis-summary">
        <dt>{t("common:accuracy.total")}</dt>
        <dd className="kv-acc-total">{data.total}</dd>
        <dt>{t("common:accuracy.withStats")}</dt>
        <dd className="kv-acc-with-stats">{data.withStats}</dd>
        <dt>{t("common:accuracy.lowConfidence")}</dt>
        <dd className="kv-acc-low">{low}</dd>
      </dl>
      <p className="kv-analysis-hint">{t("common:accuracy.lowConfidenceHint", { min: MIN_ATTEMPTS })}</p>
      {data.withStats === 0 ? (
        <Empty title={t("common:accuracy.empty")} hint={t("common:accuracy.emptyHint")} />
      ) : (
        <svg className="kv-chart kv-acc-chart" viewBox={`0 0 ${W} ${H}`} role="img" aria-label={t("common:accuracy.title")}>
          <line className="kv-axis" x1={M.left} x2={W - M.right} y1={H - M.bottom} y2={H - M.bottom} />
          {data.buckets.map((b, i) => {
            const range = bandRange(b);
            const x = M.left + i * slot + slot * 0.1;
            const top = y(b.count);
            const lowTop = y(b.lowConfidence);
            const tip = t("common:accuracy.bucketTooltip", { range, count: b.count }) + (b.lowConfidence > 0 ? t("common:accuracy.bucketLowConfidenceSuffix", { count: b.lowConfidence }) : "");
            return (
              <g key={i} className="kv-acc-bucket" data-lo={b.lo} data-hi={b.hi} data-count={b.count} data-low-confidence={b.lowConfidence}>
                <title>{tip}</title>
                <rect className="kv-bar" x={x} width={slot * 0.8} y={top} height={H - M.bottom - top} />
                {b.lowConfidence > 0 && <rect className="kv-bar kv-bar-low" x={x} width={slot * 0.8} y={lowTop} height={H - M.bottom - lowTop} />}
                <text className="kv-acc-count" x={x + slot * 0.4} y={top - 4} textAnchor="middle">
                  {t("common:accuracy.bucketCount", { count: b.count })}
                </text>
                <text className="kv-acc-range" x={x + slot * 0.4} y={H - M.bottom + 16} textAnchor="middle">
                  {range}
                </text>
                {b.lowConfidence > 0 && (
                  <text className="kv-acc-low-count" x={x + slot * 0.4} y={H - M.bottom + 32} textAnchor="middle">
                    {t("common:accuracy.lowConfidenceCount", { count: b.lowConfidence })}
                  </text>
                )}
              </g>
            );
          })}
        </svg>
      )}
    </section>
  );
}

export function PointsTable({ rows }: { rows: PointStat[] }) {
  const { t } = useTranslation();
  if (rows.length === 0) return <Empty title={t("common:kpAggregation.empty")} hint={t("common:kpAggregation.emptyHint")} />;
  const most = Math.max(1, ...rows.map((r) => r.count));
  return (
    <table className="kv-kp-table">
      <thead>
        <tr>
          <th>{t("common:questionFilters.knowledgePoint")}</th>
          <th>{t("common:kpAggregation.count")}</th>
          <th>{t("common:accuracy.withStats")}</th>
          <th>{t("common:kpAggregation.avgPValue")}</th>
          <th title={t("common:kpAggregation.lowConfidenceHint")}>{t("common:kpAggregation.lowConfidence")}</th>
          <th>{t("common:kpAggregation.lastAssessed")}</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr key={r.point} className="kv-kp-row" data-point={r.point} data-avg={r.avgPValue ?? ""}>
            <td className="kv-kp-point">{r.point}</td>
            <td className="kv-kp-count">
              <span className="kv-kp-bar" style={{ width: `${(r.count / most) * 100}%` }} aria-hidden="true" />
              <span>{r.count}</span>
            </td>
            <td className="kv-kp-with-stats">{r.withStats}</td>
            <td className="kv-kp-avg">{figure(r.avgPValue)}</td>
            <td className="kv-kp-low">{r.lowConfidence}</td>
            <td className="kv-kp-last">{r.lastAssessed ? formatDate((k, v) => t(k, v ?? {}), r.lastAssessed) : "—"}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

const TICKS = [0, 0.25, 0.5, 0.75, 1];

export function TrendChart({ points }: { points: TrendPoint[] }) {
  const { t } = useTranslation();
  if (points.length === 0) return <Empty title={t("common:trend.empty")} hint={t("common:trend.emptyHint")} />;
  const x = (i: number) => (points.length === 1 ? (M.left + W - M.right) / 2 : linear(0, points.length - 1, M.left + 16, W - M.right - 16)(i));
  const y = linear(0, 1, H - M.bottom, M.top);
  const line = points.flatMap((p, i) => (p.avgPValue === null ? [] : [`${x(i)},${y(p.avgPValue)}`])).join(" ");
  return (
    <section className="kv-trend">
      <p className="kv-analysis-legend">
        <span className="kv-legend-normal">{t("common:trend.normal")}</span>
        <span className="kv-legend-low">{t("common:trend.lowConfidence")}</span>
      </p>
      <svg className="kv-chart kv-trend-chart" viewBox={`0 0 ${W} ${H}`} role="img" aria-label={t("common:trend.a11yLabel", { count: points.length })}>
        {TICKS.map((v) => (
          <g key={v} className="kv-tick">
            <line className="kv-grid" x1={M.left} x2={W - M.right} y1={y(v)} y2={y(v)} />
            <text x={M.left - 6} y={y(v) + 4} textAnchor="end">
              {percent(v)}
            </text>
          </g>
        ))}
        <text className="kv-axis-title" x={12} y={M.top - 18}>
          {t("common:trend.yAxis")}
        </text>
        <polyline className="kv-trend-line" points={line} />
        {points.map((p, i) => (
          <g key={p.date} className="kv-trend-point" data-date={p.date} data-value={p.avgPValue ?? ""} data-count={p.count} data-low-confidence={p.lowConfidence}>
            <title>{`${p.date} ${p.avgPValue === null ? "—" : percent(p.avgPValue)} · ${t("common:accuracy.bucketCount", { count: p.count })}`}</title>
            {p.avgPValue !== null && <circle className={p.lowConfidence > 0 ? "kv-point kv-point-low" : "kv-point"} cx={x(i)} cy={y(p.avgPValue)} r={5} />}
            {p.avgPValue !== null && (
              <text className="kv-trend-value" x={x(i)} y={y(p.avgPValue) - 9} textAnchor="middle">
                {percent(p.avgPValue)}
              </text>
            )}
            <text className="kv-trend-date" x={x(i)} y={H - M.bottom + 16} textAnchor="middle">
              {p.date}
            </text>
          </g>
        ))}
      </svg>
    </section>
  );
}

export function QualityMatrix({ cells, onOpen }: { cells: QualityCell[]; onOpen: (id: string) => void }) {
  const { t } = useTranslation();
  if (cells.length === 0) return <Empty title={t("common:qualityMatrix.empty")} />;
  const placed = placedCells(cells);
  const [x0, x1] = axisRange(
    placed.map((c) => c.pValue!),
    0,
    1,
  );
  const [y0, y1] = axisRange(
    placed.map((c) => c.discrimination!),
    0,
    1,
  );
  const x = linear(x0, x1, M.left, W - M.right);
  const y = linear(y0, y1, H - M.bottom, M.top);
  const label = (c: QualityCell) =>
    `${c.id} · ${t("common:qualityMatrix.xAxis")} ${figure(c.pValue)} · ${t("common:qualityMatrix.yAxis")} ${figure(c.discrimination)}${lowConfidenceCell(c) ? ` · ${t("common:trend.lowConfidence")}` : ""}`;
  return (
    <section className="kv-quality">
      <svg className="kv-chart kv-qm-chart" viewBox={`0 0 ${W} ${H}`} role="group" aria-label={t("common:analysis.qualityMatrixTab")}>
        <line className="kv-axis" x1={M.left} x2={W - M.right} y1={H - M.bottom} y2={H - M.bottom} />
        <line className="kv-axis" x1={M.left} x2={M.left} y1={M.top} y2={H - M.bottom} />
        <text className="kv-axis-title" x={(M.left + W - M.right) / 2} y={H - 12} textAnchor="middle">
          {t("common:qualityMatrix.xAxis")}
        </text>
        <text className="kv-axis-title" x={12} y={M.top - 18}>
          {t("common:qualityMatrix.yAxis")}
        </text>
        {[x0, x1].map((v, i) => (
          <text key={`x${i}`} className="kv-tick" x={x(v)} y={H - M.bottom + 16} textAnchor="middle">
            {figure(v)}
          </text>
        ))}
        {[y0, y1].map((v, i) => (
          <text key={`y${i}`} className="kv-tick" x={M.left - 6} y={y(v) + 4} textAnchor="end">
            {figure(v)}
          </text>
        ))}
        {placed.map((c) => (
          <circle
            key={c.id}
            className={lowConfidenceCell(c) ? "kv-qm-point kv-point-low" : "kv-qm-point"}
            data-qid={c.id}
            cx={x(c.pValue!)}
            cy={y(c.discrimination!)}
            r={6}
            role="button"
            tabIndex={0}
            aria-label={label(c)}
            onClick={() => onOpen(c.id)}
            onKeyDown={(e) => {
              if (e.key === "Enter" || e.key === " ") {
                e.preventDefault();
                onOpen(c.id);
              }
            }}
          >
            <title>{label(c)}</title>
          </circle>
        ))}
      </svg>
      <table className="kv-qm-table">
        <thead>
          <tr>
            <th>{t("library:detail.id")}</th>
            <th>{t("common:qualityMatrix.xAxis")}</th>
            <th>{t("common:qualityMatrix.yAxis")}</th>
          </tr>
        </thead>
        <tbody>
          {cells.map((c) => (
            <tr key={c.id} className="kv-qm-row" data-qid={c.id} data-p={c.pValue ?? ""} data-d={c.discrimination ?? ""} data-attempts={c.attempts ?? ""}>
              <td>
                <button type="button" className="kv-qm-open" onClick={() => onOpen(c.id)}>
                  {c.id}
                </button>
              </td>
              <td className="kv-qm-p">{figure(c.pValue)}</td>
              <td className="kv-qm-d">{figure(c.discrimination)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}
