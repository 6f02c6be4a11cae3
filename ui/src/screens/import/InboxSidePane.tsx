// The side pane of the inbox: the review pane of the selected item, kept fresh with the inbox
// list, with the arrow keys moving to the previous or next item that has a candidate. After an
// item is approved, discarded or re-worked the next item is selected.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand } from "../../shared/backend";
import { hasCandidate, type InboxItem } from "./inboxModel";
import { useInboxRevision } from "./inboxEvents";
import { isTyping, ReviewPane } from "./ReviewPane";
import { neighbour } from "./reviewPaneLogic";
import { InboxRowsController, type InboxRowsDeps } from "./inboxSidePaneController";
import { useController } from "../../shared/useController";
import type { Invoke } from "../../ipc/commands";


export interface InboxSidePaneProps {
  libPath: string;
  selected: InboxItem;
  onSelect(item: InboxItem | null): void;
  /** Opens the review run over these items, beginning with `startId`. */
  onStartRun(items: InboxItem[], startId: string): void;
  /** False while something above the workspace (the review run) takes the keys. */
  keys?: boolean;
  invoke?: Invoke;
}

export function InboxSidePane({ libPath, selected, onSelect, onStartRun, keys = true, invoke: given }: InboxSidePaneProps) {
  const invoke = given ?? invokeCommand;
  const { t } = useTranslation();
  const revision = useInboxRevision(libPath);
  const rows = useController((d: InboxRowsDeps) => new InboxRowsController(d), { invoke, libPath });
  useSyncExternalStore(rows.subscribe, rows.state, rows.state);
  useEffect(() => void rows.load(), [rows, invoke, libPath, revision]);

  const list = rows.list();
  const fresh = list?.find((r) => r.id === selected.id);
  const item = fresh ?? (list ? null : selected);

  // The rows an item's outcome chooses from: those of the list when the item was settled.
  const listRef = useRef(list);
  listRef.current = list;

  useEffect(() => {
    if (!keys) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.key !== "ArrowLeft" && e.key !== "ArrowRight") || e.ctrlKey || e.metaKey || e.altKey || isTyping(e.target)) return;
      const next = listRef.current && neighbour(listRef.current, selected.id, e.key === "ArrowLeft" ? -1 : 1);
      if (!next) return;
      e.preventDefault();
      onSelect(next);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [keys, selected.id, onSelect]);

  if (!item) {
    return (
      <div className="kv-empty-hint">
        <p>{t("import:reviewRun.settledHint")}</p>
      </div>
    );
  }
  return (
    <ReviewPane
      key={`${libPath}\n${item.id}`}
      libPath={libPath}
      item={item}
      invoke={invoke}
      onSettled={(done) => {
        if (done.id !== selected.id) return;
        const rowsNow = listRef.current ?? [];
        onSelect(neighbour(rowsNow, done.id, 1) ?? neighbour(rowsNow, done.id, -1) ?? null);
      }}
      onFullScreen={() => onStartRun((list ?? [item]).filter(hasCandidate), item.id)}
    />
  );
}
