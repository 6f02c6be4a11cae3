// The stems of the current selection's questions, rendered with the question-text renderer:
// ids from `search`, sources from `get_questions`, parsed in the interface.
import { memo, useEffect, useLayoutEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { parseQuestion } from "../model/questionSource";
import { QuestionText } from "../render/QuestionText";
import { QUESTION_DRAG, type Invoke, type Selection } from "./workspace";

export const MARK_DATA = "kv-stems-data";
export const MARK_RENDERED = "kv-stems-rendered";
export const MARK_PAINTED = "kv-stems-painted";

const NONE: Record<string, unknown> = {};

/** How many questions the frame's list fetches at once. */
export const STEM_PAGE = 200;

export interface StemItem {
  id: string;
  type: string;
  stem: string;
}

export function stemItems(records: unknown): StemItem[] {
  if (!Array.isArray(records)) return [];
  return records.flatMap((r): StemItem[] => {
    const o = r as { qid?: unknown; raw?: unknown } | null;
    if (!o || typeof o.qid !== "string" || typeof o.raw !== "string") return [];
    const q = parseQuestion(o.raw);
    return [{ id: o.qid, type: q.type, stem: q.stem }];
  });
}

/** The list's orders: default (""), relevance, newest, difficulty and accuracy high to low. */
export const SORTS = [
  { value: "", label: "common:toolbar.sortDefault" },
  { value: "relevance", label: "common:toolbar.sortRelevance" },
  { value: "time", label: "common:toolbar.sortTime" },
  { value: "difficulty", label: "common:toolbar.sortDifficulty" },
  { value: "accuracy", label: "common:toolbar.sortAccuracy" },
] as const;
export type Sort = (typeof SORTS)[number]["value"];

export function selectionQuery(selection: Selection, query: string, trash: string[], sort: Sort = "", filters: Record<string, unknown> = {}): Record<string, unknown> {
  const q: Record<string, unknown> = { ...filters, selKind: selection.kind, typeFilter: "全部", query, excludeIds: trash, sort, limit: STEM_PAGE };
  if (selection.kind === "tag") q.selValue = selection.value;
  if (selection.kind === "folder") q.folderId = selection.folderId;
  if (selection.kind === "random") q.seed = Math.floor(Math.random() * 2 ** 31);
  return q;
}

const Row = memo(function Row({ item, query, selected, onSelect }: { item: StemItem; query: string; selected: boolean; onSelect: (id: string) => void }) {
  return (
    <li
      className="kv-stem"
      data-qid={item.id}
      aria-selected={selected}
      onClick={() => onSelect(item.id)}
      draggable
      onDragStart={(e) => {
        e.dataTransfer.setData(QUESTION_DRAG, item.id);
        e.dataTransfer.effectAllowed = "copy";
      }}
    >
      {item.type && <span className="kv-q-type">{item.type}</span>}
      <QuestionText tex={item.stem} query={query} questionId={item.id} />
    </li>
  );
});

export function StemListView({ items, query, selected, onSelect }: { items: StemItem[]; query: string; selected: string | null; onSelect: (id: string) => void }) {
  const { t } = useTranslation();
  if (items.length === 0) return <p className="kv-empty-hint">{t("library:bank.empty")}</p>;
  return (
    <ul className="kv-stems">
      {items.map((item) => (
        <Row key={item.id} item={item} query={query} selected={item.id === selected} onSelect={onSelect} />
      ))}
    </ul>
  );
}

/** The list of one selection; only the answer of the latest request is shown, failures keep the last list. */
export function StemList(props: {
  invoke: Invoke;
  selection: Selection;
  query: string;
  trash: string[];
  sort?: Sort;
  /** The filter panel's query fields. */
  filters?: Record<string, unknown>;
  revision: number;
  selected: string | null;
  onSelect: (id: string) => void;
  onFailure: (error: unknown) => void;
}) {
  const { invoke, selection, query, trash, revision, onFailure } = props;
  const sort = props.sort ?? "";
  const [items, setItems] = useState<StemItem[] | null>(null);
  const filters = props.filters ?? NONE;
  const key = JSON.stringify([selection, query, trash, sort, filters]);
  useEffect(() => {
    let live = true;
    const q = selectionQuery(selection, query, trash, sort, filters);
    invoke("search", { query: q })
      .then(async (ids) => {
        const list = Array.isArray(ids) ? ids.filter((x): x is string => typeof x === "string").slice(0, STEM_PAGE) : [];
        const records = list.length > 0 ? await invoke("get_questions", { ids: list }) : [];
        const byId = new Map(stemItems(records).map((s) => [s.id, s]));
        if (!live) return;
        performance.mark(MARK_DATA);
        setItems(list.flatMap((id) => (byId.has(id) ? [byId.get(id)!] : [])));
      })
      .catch((e: unknown) => live && onFailure(e));
    return () => void (live = false);
    // The key stands for selection, query, trash, sort and filters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, revision, invoke, onFailure]);
  // Marks for the render benchmark: the list's data arrived, and the frame after it was drawn.
  useLayoutEffect(() => {
    if (items === null) return;
    performance.mark(MARK_RENDERED);
    const frame = requestAnimationFrame(() => setTimeout(() => performance.mark(MARK_PAINTED), 0));
    return () => cancelAnimationFrame(frame);
  }, [items]);
  if (items === null) return null;
  return <StemListView items={items} query={query} selected={props.selected} onSelect={props.onSelect} />;
}
