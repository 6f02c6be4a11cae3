// The library's folder tree as the sidebar and the folder picker show it, and its rows in a
// virtual list.
import { isStringList } from "../shared/storage";
import type { FolderNode as StoredFolderNode, FolderTree } from "../ipc/generated/commands";

/** A folder of the tree as the sidebar shows it: its questions and sub-folders always listed. */
export type FolderNode = Pick<StoredFolderNode, "id" | "name"> & Required<Pick<StoredFolderNode, "items">> & { children: FolderNode[] };

function folderNodes(v: unknown): FolderNode[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((n): FolderNode[] => {
    const o = n as Record<string, unknown> | null;
    if (!o || typeof o.id !== "string" || typeof o.name !== "string") return [];
    return [{ id: o.id, name: o.name, items: isStringList(o.items) ? o.items : [], children: folderNodes(o.children) }];
  });
}

/** The folders of a `folder_tree` reply (of every folder command), entries without an id or a
 *  name left out. */
export function foldersOf(reply: FolderTree): FolderNode[] {
  return folderNodes(reply.folders);
}

export interface FolderRow {
  node: FolderNode;
  depth: number;
  hasChildren: boolean;
  collapsed: boolean;
}

/** The visible rows of the tree in pre-order; the children of a collapsed folder are left out. */
export function flattenFolders(nodes: FolderNode[], collapsed: ReadonlySet<string>): FolderRow[] {
  const rows: FolderRow[] = [];
  // An explicit stack: trees may be deep enough to matter for the call stack.
  const stack: { node: FolderNode; depth: number }[] = nodes.map((node) => ({ node, depth: 0 })).reverse();
  while (stack.length > 0) {
    const { node, depth } = stack.pop()!;
    const isCollapsed = collapsed.has(node.id);
    rows.push({ node, depth, hasChildren: node.children.length > 0, collapsed: isCollapsed });
    if (!isCollapsed) for (let i = node.children.length - 1; i >= 0; i--) stack.push({ node: node.children[i], depth: depth + 1 });
  }
  return rows;
}
