// The sidebar: the entries with their counts, then the library's folder tree (a virtual list,
// since a tree may hold thousands of folders) with create, rename and delete.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmBox } from "./LibraryDialogs";
import { flattenFolders, type FolderNode } from "../browser/folders";
import { QUESTION_DRAG } from "../browser/listView";
import type { EntryKind, Selection } from "../browser/query";
import { ENTRIES, folderDrop, FOLDER_DRAG, topLevelDrop, type Counts } from "./workspace";

export const FOLDER_ROW_PX = 28;
export const TOP_LEVEL_HINT = "拖到这里移到顶层";
// The drop target id of the header; folder ids are never empty.
const TOP = "";

const COUNTED = new Set<EntryKind>(["all", "unchaptered", "inbox", "tags", "trash"]);

export interface FolderActions {
  create(parentId: string | null, name: string): void;
  rename(id: string, name: string): void;
  remove(id: string): void;
  addQuestion(folderId: string, qid: string): void;
  /** A null parent moves the folder to the top level. */
  move(id: string, newParentId: string | null): void;
}

const dragged = (e: React.DragEvent) => ({ question: e.dataTransfer.getData(QUESTION_DRAG), folder: e.dataTransfer.getData(FOLDER_DRAG) });
// While dragging, only the types are readable, not the data.
const carriesOurs = (e: React.DragEvent) => [...e.dataTransfer.types].some((t) => t === QUESTION_DRAG || t === FOLDER_DRAG);

const same = (a: Selection, b: Selection) =>
  a.kind === b.kind &&
  (a.kind !== "folder" || (b.kind === "folder" && a.folderId === b.folderId)) &&
  (a.kind !== "tag" || (b.kind === "tag" && a.value === b.value));

export function Sidebar(props: {
  entries: EntryKind[];
  counts: Counts;
  selection: Selection;
  onSelect: (s: Selection) => void;
  folders: FolderNode[] | null;
  folderError: string | null;
  actions: FolderActions;
}) {
  const { t } = useTranslation();
  const { entries, counts, selection, onSelect } = props;
  return (
    <nav className="kv-sidebar" aria-label={t("common:sheet.sidebar")}>
      <ul className="kv-entries">
        {entries.map((kind) => {
          const label = ENTRIES.find((e) => e.kind === kind)!.label;
          const count = COUNTED.has(kind) ? counts[kind as keyof Counts] : undefined;
          return (
            <li key={kind}>
              <button type="button" data-entry={kind} aria-current={same(selection, { kind }) || undefined} onClick={() => onSelect({ kind })}>
                <span>{t(label)}</span>
                {count !== undefined && <span className="kv-count">{count}</span>}
              </button>
            </li>
          );
        })}
      </ul>
      <FolderTree folders={props.folders} error={props.folderError} selection={selection} onSelect={onSelect} actions={props.actions} />
    </nav>
  );
}

type Editing = { kind: "create"; parentId: string | null } | { kind: "rename"; id: string; name: string } | null;

function FolderTree(props: {
  folders: FolderNode[] | null;
  error: string | null;
  selection: Selection;
  onSelect: (s: Selection) => void;
  actions: FolderActions;
}) {
  const { t } = useTranslation();
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [editing, setEditing] = useState<Editing>(null);
  const [deleting, setDeleting] = useState<FolderNode | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const onDrop = (e: React.DragEvent, target: string) => {
    e.preventDefault();
    setDropTarget(null);
    const drop = folderDrop(props.folders ?? [], target, dragged(e));
    if (drop?.kind === "add") props.actions.addQuestion(drop.folderId, drop.qid);
    else if (drop?.kind === "move") props.actions.move(drop.id, drop.newParentId);
  };
  const onTopLevelDrop = (e: React.DragEvent) => {
    e.preventDefault();
    setDropTarget(null);
    const drop = topLevelDrop(props.folders ?? [], dragged(e));
    if (drop) props.actions.move(drop.id, null);
  };
  const rows = useMemo(() => flattenFolders(props.folders ?? [], collapsed), [props.folders, collapsed]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => FOLDER_ROW_PX,
    overscan: 12,
    // Before the first measurement (and in a DOM without layout) a few rows are still drawn.
    initialRect: { width: 240, height: 20 * FOLDER_ROW_PX },
  });
  const toggle = (id: string) =>
    setCollapsed((c) => {
      const next = new Set(c);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const finish = (name: string) => {
    const e = editing;
    setEditing(null);
    const v = name.trim();
    if (!e || v === "") return;
    if (e.kind === "create") props.actions.create(e.parentId, v);
    else if (v !== e.name) props.actions.rename(e.id, v);
  };

  return (
    <section className="kv-folders">
      {/* The header stands for the top level: a folder dropped here leaves its parent. */}
      <header
        className="kv-folder-top"
        title={TOP_LEVEL_HINT}
        data-drop-target={dropTarget === TOP || undefined}
        onDragOver={(e) => {
          if (![...e.dataTransfer.types].includes(FOLDER_DRAG)) return;
          e.preventDefault();
          if (dropTarget !== TOP) setDropTarget(TOP);
        }}
        onDragLeave={() => setDropTarget((d) => (d === TOP ? null : d))}
        onDrop={onTopLevelDrop}
      >
        <span>{t("library:folderTree.sectionTitle")}</span>
        <button type="button" className="kv-folder-create-root" onClick={() => setEditing({ kind: "create", parentId: null })}>
          {t("library:folderTree.createRoot")}
        </button>
      </header>
      {editing && (
        <NameField
          label={t(editing.kind === "create" ? "library:folderTree.createPrompt" : "library:folderTree.renamePrompt")}
          initial={editing.kind === "rename" ? editing.name : ""}
          onDone={finish}
        />
      )}
      {props.error !== null && <p className="kv-folder-error">{t("library:folderTree.loadError", { error: props.error })}</p>}
      {props.folders !== null && rows.length === 0 && <p className="kv-folder-empty">{t("library:folderTree.empty")}</p>}
      <div className="kv-folder-scroll" ref={scroller}>
        <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
          {virtual.getVirtualItems().map((item) => {
            const { node, depth, hasChildren, collapsed: isCollapsed } = rows[item.index];
            const selected = props.selection.kind === "folder" && props.selection.folderId === node.id;
            return (
              <div
                key={node.id}
                className="kv-folder-row"
                data-folder-id={node.id}
                aria-selected={selected}
                data-drop-target={dropTarget === node.id || undefined}
                draggable
                onDragStart={(e) => {
                  e.dataTransfer.setData(FOLDER_DRAG, node.id);
                  e.dataTransfer.effectAllowed = "move";
                }}
                onDragOver={(e) => {
                  if (!carriesOurs(e)) return;
                  e.preventDefault();
                  if (dropTarget !== node.id) setDropTarget(node.id);
                }}
                onDragLeave={() => setDropTarget((d) => (d === node.id ? null : d))}
                onDrop={(e) => onDrop(e, node.id)}
                style={{ position: "absolute", top: 0, left: 0, right: 0, height: FOLDER_ROW_PX, transform: `translateY(${item.start}px)`, paddingLeft: depth * 14 }}
              >
                {hasChildren ? (
                  <button type="button" className="kv-folder-toggle" aria-label={t(isCollapsed ? "library:folderTree.expand" : "library:folderTree.collapse")} onClick={() => toggle(node.id)}>
                    {isCollapsed ? "▸" : "▾"}
                  </button>
                ) : (
                  <span className="kv-folder-toggle" />
                )}
                <button type="button" className="kv-folder-name" onClick={() => props.onSelect({ kind: "folder", folderId: node.id })}>
                  {node.name}
                </button>
                <span className="kv-count">{node.items.length}</span>
                <span className="kv-folder-actions">
                  <button type="button" className="kv-folder-create-child" title={t("library:folderTree.createChild")} onClick={() => setEditing({ kind: "create", parentId: node.id })}>
                    +
                  </button>
                  <button type="button" className="kv-folder-rename" title={t("library:folderTree.rename")} onClick={() => setEditing({ kind: "rename", id: node.id, name: node.name })}>
                    ✎
                  </button>
                  <button type="button" className="kv-folder-delete" title={t("library:folderTree.delete")} onClick={() => setDeleting(node)}>
                    ×
                  </button>
                </span>
              </div>
            );
          })}
        </div>
      </div>
      {deleting && (
        <ConfirmBox
          text={t("library:folderTree.deleteConfirm", { name: deleting.name })}
          onAnswer={(yes) => {
            const node = deleting;
            setDeleting(null);
            if (yes) props.actions.remove(node.id);
          }}
        />
      )}
    </section>
  );
}

function NameField({ label, initial, onDone }: { label: string; initial: string; onDone: (v: string) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <form
      className="kv-folder-name-form"
      onSubmit={(e) => {
        e.preventDefault();
        onDone(value);
      }}
    >
      <input
        aria-label={label}
        placeholder={label}
        autoFocus
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onDone("");
          }
        }}
      />
    </form>
  );
}
