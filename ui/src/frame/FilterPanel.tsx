// The filter panel above the question list: types, chapter, source, knowledge points and tags
// from the library's facets, number ranges and content marks. Every change reaches the query.
import { useTranslation } from "react-i18next";
import { FILTER_TYPES, fieldNumber, NO_FILTERS, type Filters, type NumberField, type Tri } from "../browser/filters";
import type { Facets } from "../browser/facets";

const K = "common:questionFilters.";

const RANGES: readonly { label: string; min: NumberField; max: NumberField; minLabel: string; maxLabel: string }[] = [
  { label: "year", min: "yearMin", max: "yearMax", minLabel: "yearMin", maxLabel: "yearMax" },
  { label: "score", min: "scoreMin", max: "scoreMax", minLabel: "scoreMin", maxLabel: "scoreMax" },
  { label: "difficulty", min: "difficultyMin", max: "difficultyMax", minLabel: "difficultyMinThumb", maxLabel: "difficultyMaxThumb" },
  { label: "accuracy", min: "accuracyMin", max: "accuracyMax", minLabel: "accuracyMinThumb", maxLabel: "accuracyMaxThumb" },
];

function Picks(props: { name: string; legend: string; empty: string; options: readonly { name: string; label?: string; count?: number }[]; chosen: string[]; onChange: (v: string[]) => void }) {
  return (
    <fieldset className={`kv-filter-${props.name}`}>
      <legend>{props.legend}</legend>
      {props.options.length === 0 ? (
        <span className="kv-filter-none">{props.empty}</span>
      ) : (
        props.options.map((o) => (
          <label key={o.name}>
            <input
              type="checkbox"
              value={o.name}
              checked={props.chosen.includes(o.name)}
              onChange={(e) => props.onChange(e.target.checked ? [...props.chosen, o.name] : props.chosen.filter((x) => x !== o.name))}
            />
            {o.label ?? o.name}
            {o.count !== undefined && <span className="kv-count">{o.count}</span>}
          </label>
        ))
      )}
    </fieldset>
  );
}

export function FilterPanel({ filters, facets, onChange }: { filters: Filters; facets: Facets | null; onChange: (f: Filters) => void }) {
  const { t } = useTranslation();
  const set = <P extends keyof Filters>(key: P, value: Filters[P]) => onChange({ ...filters, [key]: value });
  const f = facets ?? { chapters: [], tags: [], sources: [], points: [], untagged: 0 };
  const tri = (key: "hasAnswer" | "hasAnalysis") => (
    <label>
      {t(`${K}${key}`)}
      <select name={key} value={filters[key]} onChange={(e) => set(key, e.target.value as Tri)}>
        <option value="any">{t(`${K}any`)}</option>
        <option value="with">{t(`${K}with`)}</option>
        <option value="without">{t(`${K}without`)}</option>
      </select>
    </label>
  );
  return (
    <section className="kv-filter-panel" aria-label={t(`${K}title`)}>
      <header>
        <strong>{t(`${K}title`)}</strong>
        <button type="button" className="kv-filter-clear" onClick={() => onChange(NO_FILTERS)}>
          {t(`${K}clear`)}
        </button>
      </header>
      <Picks
        name="types"
        legend={t(`${K}type`)}
        empty=""
        options={FILTER_TYPES.map((name) => ({ name, label: t(`library:typeFilter.${name}`) }))}
        chosen={filters.types}
        onChange={(v) => set("types", v)}
      />
      <label>
        {t(`${K}chapter`)}
        <select name="chapter" value={filters.chapter} onChange={(e) => set("chapter", e.target.value)}>
          <option value="">{t(`${K}allChapters`)}</option>
          {f.chapters.map((c) => (
            <option key={c.name} value={c.name}>
              {c.name}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t(`${K}source`)}
        <select name="source" value={filters.source} onChange={(e) => set("source", e.target.value)}>
          <option value="">{t(`${K}any`)}</option>
          {f.sources.map((c) => (
            <option key={c.name} value={c.name}>
              {c.name}
            </option>
          ))}
        </select>
      </label>
      <Picks name="points" legend={t(`${K}knowledgePoints`)} empty={t(`${K}pointsEmpty`)} options={f.points} chosen={filters.knowledgePoints} onChange={(v) => set("knowledgePoints", v)} />
      <label>
        <input type="checkbox" name="pointsAny" checked={filters.pointsAny} onChange={(e) => set("pointsAny", e.target.checked)} />
        {t(`${K}pointsMatchAny`)}
      </label>
      <Picks name="tags" legend={t(`${K}tags`)} empty={t(`${K}tagsEmpty`)} options={f.tags} chosen={filters.tags} onChange={(v) => set("tags", v)} />
      <label>
        <input type="checkbox" name="tagsAny" checked={filters.tagsAny} onChange={(e) => set("tagsAny", e.target.checked)} />
        {t(`${K}tagsMatchAny`)}
      </label>
      <Picks name="exclude-tags" legend={t(`${K}excludeTags`)} empty={t(`${K}tagsEmpty`)} options={f.tags} chosen={filters.excludeTags} onChange={(v) => set("excludeTags", v)} />
      {RANGES.map((r) => (
        <fieldset key={r.label} className={`kv-filter-range kv-filter-${r.label}`}>
          <legend>{t(`${K}${r.label}`)}</legend>
          {([
            [r.min, r.minLabel],
            [r.max, r.maxLabel],
          ] as const).map(([field, label]) => {
            const bad = fieldNumber(field, filters[field]) === "invalid";
            return (
              <label key={field}>
                {t(`${K}${label}`)}
                <input name={field} inputMode="decimal" value={filters[field]} aria-invalid={bad || undefined} onChange={(e) => set(field, e.target.value)} />
                {bad && <span className="kv-filter-invalid">{t(`${K}invalidNumber`)}</span>}
              </label>
            );
          })}
        </fieldset>
      ))}
      {tri("hasAnswer")}
      {tri("hasAnalysis")}
      {(["hasImage", "hasTable", "hasMedia"] as const).map((key) => (
        <label key={key}>
          <input type="checkbox" name={key} checked={filters[key]} onChange={(e) => set(key, e.target.checked)} />
          {t(`${K}${key}`)}
        </label>
      ))}
    </section>
  );
}
