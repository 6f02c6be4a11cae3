// The result list of the browser: the ids of the latest `search`, drawn in one of four views.
// Only the rows in (and near) view are in the page; their records are fetched in batches as
// they come into view and kept in a cache that a library switch empties.
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { BrowseQuery } from "../ipc/generated/commands";
import { QUESTION_DRAG, type ListView } from "./listView";
import { stemItems, type StemItem } from "./StemList";
import type { Invoke } from "../ipc/commands";
import { captureTelemetry } from "../ipc/invoke";
import { QuestionText } from "../render/QuestionText";
import { useCardDisplay } from "../shared/useCardDisplay";
import { cardFacts, type CardFact } from "../shared/cardDisplay";
import { boundedMark } from "./marks";
import { batchesToFetch, CARD_HEIGHT, GAP, hasFilter, itemIds, replyIds, viewGeometry } from "./query";
import { Latest } from "../shared/controller";

export const MARK_DATA = "kv-stems-data";
export const MARK_RENDERED = "kv-stems-rendered";
export const MARK_PAINTED = "kv-stems-painted";

const OVERSCAN = 4;

/** What a row's trash button does: trash the question, or restore it in the trash selection. */
export type TrashAction = "trash" | "restore";

// A card's field: the choices, the answer, the solution and the analyses are question text and
// are typeset as the stem is; the other fields are plain words.
function FactText({ fact, query, questionId }: { fact: CardFact; query: string; questionId: string }) {
  if (fact.choices)
    return (
      <>
        {fact.choices.map((c, i) => (
          <span key={i} className="kv-card-choice">
            {i > 0 && "  "}
            {c.letter}. <QuestionText tex={c.tex} query={query} questionId={questionId} inline />
          </span>
        ))}
      </>
    );
  if (fact.tex) return <QuestionText tex={fact.text} query={query} questionId={questionId} inline />;
  return <>{fact.text}</>;
}

const Item = memo(function Item({
  id,
  item,
  query,
  selected,
  onSelect,
  card,
  trash,
  onTrash,
}: {
  id: string;
  item: StemItem | undefined;
  query: string;
  selected: boolean;
  onSelect: (id: string) => void;
  card: boolean;
  trash?: TrashAction;
  onTrash?: (id: string) => void;
}) {
  const { t } = useTranslation();
  const display = useCardDisplay();
  const facts = card && item?.view ? cardFacts(item.view, display) : [];
  const inline = facts.find((f) => f.inline);
  const clamp = card && display.stemLines > 0 ? { display: "-webkit-box", WebkitBoxOrient: "vertical" as const, WebkitLineClamp: display.stemLines, overflow: "hidden" } : undefined;
  return (
    <div
      className={card ? "kv-stem kv-card" : "kv-stem"}
      role="listitem"
      data-qid={id}
      aria-selected={selected}
      aria-busy={item ? undefined : true}
      onClick={() => onSelect(id)}
      draggable
      onDragStart={(e) => {
        e.dataTransfer.setData(QUESTION_DRAG, id);
        e.dataTransfer.effectAllowed = "copy";
      }}
    >
      {item ? (
        <>
          {item.type && (!card || display.showType) && <span className="kv-q-type">{item.type}</span>}
          {card ? (
            <div className="kv-card-stem" data-lines={clamp ? display.stemLines : undefined} style={clamp}>
              <QuestionText tex={item.stem} query={query} questionId={id} />
              {inline && (
                <span className="kv-card-fact kv-card-answer-inline" data-field="answer">
                  {" "}
                  <FactText fact={inline} query={query} questionId={id} />
                </span>
              )}
            </div>
          ) : (
            <QuestionText tex={item.stem} query={query} questionId={id} />
          )}
          {facts
            .filter((f) => !f.inline)
            .map((f) => (
              <div key={f.field} className="kv-card-fact" data-field={f.field}>
                <FactText fact={f} query={query} questionId={id} />
              </div>
            ))}
        </>
      ) : (
        <span className="kv-stem-placeholder" aria-hidden="true" />
      )}
      {trash && onTrash && (
        <button
          type="button"
          className={`kv-row-${trash}`}
          // A card's picture shows the question, not the row's controls.
          data-card-control=""
          onClick={(e) => {
            e.stopPropagation();
            onTrash(id);
          }}
        >
          {t(trash === "trash" ? "library:detail.moveToTrash" : "library:detail.restore")}
        </button>
      )}
    </div>
  );
});

/**
 * The rows' places in the page: an index keeps its place while it stays drawn, and an index
 * coming into view takes the place of one that left. The places are the rows' keys, so
 * scrolling moves and refills the same elements instead of making new ones for every row and
 * leaving the old ones (with all their formulas' nodes) to the collector.
 */
export function assignSlots(previous: ReadonlyMap<number, number>, indexes: readonly number[]): Map<number, number> {
  const next = new Map<number, number>();
  const taken = new Set<number>();
  for (const i of indexes) {
    const slot = previous.get(i);
    if (slot !== undefined && !next.has(i)) {
      next.set(i, slot);
      taken.add(slot);
    }
  }
  const free = [...previous.values()].filter((s) => !taken.has(s)).sort((a, b) => a - b);
  let fresh = Math.max(-1, ...previous.values()) + 1;
  for (const i of indexes) if (!next.has(i)) next.set(i, free.shift() ?? fresh++);
  return next;
}

/** How many records the list keeps; rows scrolled back to beyond them are asked for again. */
export const RECORD_CACHE_SIZE = 1000;

/**
 * One library's record cache; a new `epoch` (library) starts an empty one. Emptying it for a
 * new revision starts a new generation: a batch asked for before lands nowhere, since its
 * records may be older than the change. Scrolling a large library fetches thousands of records
 * that are not shown again soon: the cache keeps the ones drawn last, and drops the record
 * drawn longest ago first.
 */
class RecordCache {
  private readonly items = new Map<string, StemItem>();
  readonly pending = new Set<string>();
  generation = 0;
  constructor(private readonly limit = RECORD_CACHE_SIZE) {}
  get(id: string): StemItem | undefined {
    return this.items.get(id);
  }
  has(id: string): boolean {
    return this.items.has(id);
  }
  /** The records of the rows drawn now become the last ones dropped. */
  touch(ids: readonly string[]): void {
    for (const id of ids) {
      const item = this.items.get(id);
      if (item === undefined) continue;
      this.items.delete(id);
      this.items.set(id, item);
    }
  }
  put(item: StemItem): void {
    this.items.delete(item.id);
    this.items.set(item.id, item);
    while (this.items.size > this.limit) this.items.delete(this.items.keys().next().value!);
  }
  clear(): void {
    this.items.clear();
    this.pending.clear();
    this.generation++;
  }
}

export function ResultList(props: {
  invoke: Invoke;
  query: BrowseQuery;
  /** Changes with the library; records of another library are never shown. */
  epoch: string;
  revision: number;
  view: ListView;
  selected: string | null;
  onSelect: (id: string) => void;
  onFailure: (error: unknown) => void;
  /** The number of questions of the latest reply (null until one arrived). */
  onCount?: (count: number | null) => void;
  /** Each row's trash button; absent, rows have none. */
  trash?: TrashAction;
  onTrash?: (id: string) => void;
}) {
  const { invoke, query, epoch, revision, view, onFailure, onCount } = props;
  const { t } = useTranslation();
  const [ids, setIds] = useState<string[] | null>(null);
  // The words of the search whose reply is shown: rows are highlighted with them, so a new
  // text does not draw the old rows again before its reply comes.
  const [shownText, setShownText] = useState("");
  // A new reply draws only the rows in view ("view") until the frame that shows their records;
  // then the records of the rows beyond the view are asked for ("around"), and those rows are
  // drawn once they came ("all").
  const [phase, setPhase] = useState<"view" | "around" | "all">("all");
  const [, setArrived] = useState(0);
  const latest = useRef(new Latest());
  const cache = useMemo(() => new RecordCache(), [epoch]);
  // Saves and AI changes raise the revision: the records are read again.
  useEffect(() => {
    cache.clear();
  }, [cache, revision]);
  // The count is drawn after the rows: it is the frame's own work (the bottom bar, the
  // workspace around the list), the rows are what the user waits for.
  const showIds = useCallback(
    (next: string[] | null, text = "") => {
      setIds(next);
      setShownText(text);
      setPhase(next !== null && next.length > 0 ? "view" : "all");
      startTransition(() => onCount?.(next === null ? null : next.length));
    },
    [onCount],
  );
  // Another library's ids are never shown while its first reply is awaited.
  useEffect(() => {
    showIds(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [epoch]);
  // Asks for the records of `wanted` that are neither cached nor asked for already.
  const fetchRecords = useCallback(
    (wanted: readonly string[]) => {
      cache.touch(wanted);
      for (const batch of batchesToFetch(wanted, (id) => cache.has(id), cache.pending)) {
        for (const id of batch) cache.pending.add(id);
        const generation = cache.generation;
        const current = () => generation === cache.generation;
        invoke("get_questions", { ids: batch })
          .then((records) => {
            if (current()) for (const s of stemItems(records)) cache.put(s);
          })
          .catch((e: unknown) => onFailure(e))
          .finally(() => {
            if (current()) for (const id of batch) cache.pending.delete(id);
            // A reply for a library no longer shown lands in its own, dropped cache.
            boundedMark(MARK_DATA);
            setArrived((n) => n + 1);
          });
      }
    },
    [cache, invoke, onFailure],
  );
  // The rows of the list's current range, for a reply not drawn yet.
  const range = useRef<{ view: ListView; width: number; indexes: number[] }>({ view, width: 0, indexes: [] });
  const scroller = useRef<HTMLDivElement>(null);
  const key = JSON.stringify(query);
  // The library and query whose reply the list shows.
  const shownQuery = useRef<string | null>(null);
  // Set when a new query's reply is shown from a scrolled list: the list goes to its top once
  // the new rows are laid out (earlier, the list's own bookkeeping would restore the old offset).
  const toTop = useRef(false);
  // Sent as the new query is committed, before the frame that follows it is drawn.
  useLayoutEffect(() => {
    const current = latest.current.begin();
    const start = performance.now();
    invoke("search", { query })
      .then((reply) => {
        if (!current()) return;
        const found = replyIds(reply);
        // A new query (or library) shows its first rows; the same query answered again after
        // a save keeps the place the teacher scrolled to.
        const r = range.current;
        let indexes = r.indexes;
        const shown = `${epoch}\n${key}`;
        if (shownQuery.current !== shown) {
          shownQuery.current = shown;
          if ((scroller.current?.scrollTop ?? 0) !== 0) {
            toTop.current = true;
            indexes = indexes.map((_, i) => i);
          }
        }
        // The new rows take the places of the rows in view: their records are asked for now,
        // while the list is drawn, rather than after it was drawn with placeholders.
        fetchRecords(indexes.flatMap((i) => itemIds(r.view, found, i, r.width)));
        showIds(found, query.query ?? "");
        captureTelemetry("search.executed", { durationMs: Math.round(performance.now() - start), resultCount: found.length, hasFilter: hasFilter(query) });
      })
      .catch((e: unknown) => current() && onFailure(e));
    // The key stands for the query.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, epoch, revision, invoke, onFailure]);

  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setWidth(el.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, [ids === null]);

  const list = ids ?? [];
  const geometry = viewGeometry(view, list.length, width);
  const virtual = useVirtualizer({
    count: geometry.count,
    getScrollElement: () => scroller.current,
    estimateSize: () => geometry.estimate,
    lanes: geometry.lanes,
    overscan: phase === "all" ? OVERSCAN : 0,
    // Before the first measurement (and in a DOM without layout) a page of rows is drawn.
    initialRect: { width: 800, height: 800 },
    getItemKey: (i) => (view === "card" ? `row-${i}` : `${view}\n${list[i] ?? i}`),
  });
  useLayoutEffect(() => {
    if (!toTop.current) return;
    toTop.current = false;
    virtual.scrollToOffset(0);
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [ids, virtual]);
  // A change of view or columns lays everything out anew. Sizes are kept per view and item
  // (the keys name the view), so none of another layout is reused and the rows measured as
  // they were drawn in the new one keep their sizes.
  useEffect(() => virtual.measure({ keepMeasured: true }), [virtual, view, geometry.lanes, geometry.columns]);

  const items = virtual.getVirtualItems();
  const slots = useRef(new Map<number, number>());
  slots.current = assignSlots(slots.current, items.map((v) => v.index));
  // A row's element shows another item after a scroll or a trashed row: it is measured again
  // for that one. Sizes are kept per item, and an element whose own size did
  // not change reports nothing, so an item new to an element would keep the estimate (a gap or
  // an overlap) unless the element is measured for it.
  const measurers = useRef(new Map<string, (el: HTMLElement | null) => void>());
  {
    const before = measurers.current;
    measurers.current = new Map(
      items.map((v) => {
        const at = String(v.key);
        return [at, before.get(at) ?? ((el: HTMLElement | null) => virtual.measureElement(el))];
      }),
    );
  }
  const visible = items.flatMap((v) => itemIds(view, list, v.index, width));
  const visibleKey = visible.join("\n");
  {
    // The rows in view, at least a screenful from the first one (and the row cut by the
    // bottom edge): a short list before has few.
    const first = virtual.range?.startIndex ?? items[0]?.index ?? 0;
    const inView = virtual.range ? virtual.range.endIndex - virtual.range.startIndex + 1 : 0;
    const rows = Math.max(inView, Math.ceil((scroller.current?.clientHeight ?? 800) / geometry.estimate) + 1);
    range.current = { view, width, indexes: Array.from({ length: rows }, (_, i) => first + i) };
  }
  // The rows the overscan adds beyond the view, while they are held back.
  const around = useRef<string[]>([]);
  {
    const r = virtual.range;
    const beyond: number[] = [];
    if (phase !== "all" && r) {
      for (let i = Math.max(0, r.startIndex - OVERSCAN); i < r.startIndex; i++) beyond.push(i);
      for (let i = r.endIndex + 1; i <= Math.min(geometry.count - 1, r.endIndex + OVERSCAN); i++) beyond.push(i);
    }
    around.current = beyond.flatMap((i) => itemIds(view, list, i, width));
  }
  // Once nothing in view awaits its record, the frame that shows them goes first.
  const viewDrawn = phase === "view" && !visible.some((id) => cache.pending.has(id));
  useEffect(() => {
    if (!viewDrawn) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        fetchRecords(around.current);
        setPhase("around");
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [viewDrawn, fetchRecords]);
  const aroundIn = phase === "around" && !around.current.some((id) => cache.pending.has(id));
  useEffect(() => {
    if (aroundIn) setPhase("all");
  }, [aroundIn]);
  const fetchVisible = useCallback(
    () => fetchRecords(visible),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [visibleKey, fetchRecords],
  );
  useEffect(fetchVisible, [fetchVisible, revision]);

  // Marks for the render benchmark: records arrived, drawn, and the frame after.
  useLayoutEffect(() => {
    boundedMark(MARK_RENDERED);
    const frame = requestAnimationFrame(() => setTimeout(() => boundedMark(MARK_PAINTED), 0));
    return () => cancelAnimationFrame(frame);
  });

  if (ids !== null && ids.length === 0) return <p className="kv-empty-hint">{t("library:bank.empty")}</p>;
  const columns = geometry.columns;
  const cardWidth = (width - GAP - (columns - 1) * GAP) / columns;
  const card = view === "card" || view === "waterfall";
  return (
    <div className={`kv-results kv-view-${view}`} ref={scroller}>
      <div className="kv-stems" role="list" style={{ height: virtual.getTotalSize(), position: "relative" }}>
        {items.map((v) => {
          const style = { position: "absolute", top: 0, transform: `translateY(${v.start}px)` } as const;
          if (view === "card") {
            // A row is as tall as its tallest card (at most CARD_HEIGHT) and its cards stretch
            // to it: a short row, or a lone card on the last one, is as tall as what it shows.
            return (
              <div key={slots.current.get(v.index)} className="kv-card-row" data-index={v.index} ref={measurers.current.get(String(v.key))} style={{ ...style, left: 0, width: "100%", display: "flex", gap: GAP, paddingLeft: GAP / 2, paddingBottom: GAP, boxSizing: "border-box" }}>
                {itemIds(view, list, v.index, width).map((id, k) => (
                  <div key={k} className="kv-card-cell" style={{ width: cardWidth, maxHeight: CARD_HEIGHT }}>
                    <Item id={id} item={cache.get(id)} query={shownText} selected={id === props.selected} onSelect={props.onSelect} card trash={props.trash} onTrash={props.onTrash} />
                  </div>
                ))}
              </div>
            );
          }
          const id = list[v.index]!;
          const place = view === "waterfall" ? { left: GAP / 2 + v.lane * (cardWidth + GAP), width: cardWidth, paddingBottom: GAP } : { left: 0, width: "100%" };
          return (
            <div key={slots.current.get(v.index)} data-index={v.index} ref={measurers.current.get(String(v.key))} style={{ ...style, ...place }}>
              <Item id={id} item={cache.get(id)} query={shownText} selected={id === props.selected} onSelect={props.onSelect} card={card} trash={props.trash} onTrash={props.onTrash} />
            </div>
          );
        })}
      </div>
    </div>
  );
}
