// The workspace's own context menu, shown instead of the web view's on a right click on empty
// space: the enabled entries of the action group, then those of the tool group.
import { isStringList, KEYS, readJson, type Store } from "../shared/storage";

export const ACTION_GROUP = ["reload", "view-toggle", "toggle-left", "toggle-right", "toggle-theme"] as const;
export const TOOL_GROUP = ["open-settings", "new-question"] as const;
export type ContextAction = (typeof ACTION_GROUP)[number] | (typeof TOOL_GROUP)[number];

export const CONTEXT_LABELS: Record<ContextAction, string> = {
  reload: "刷新",
  "view-toggle": "排列方式",
  "toggle-left": "显示左栏",
  "toggle-right": "显示右栏",
  "toggle-theme": "切换深浅色",
  "open-settings": "打开设置",
  "new-question": "新建题目",
};

export const DEFAULT_CONTEXT_MENU: readonly ContextAction[] = ACTION_GROUP;

export type ContextMenuEntry = { kind: "item"; action: ContextAction; label: string } | { kind: "separator" };

const ALL = new Set<string>([...ACTION_GROUP, ...TOOL_GROUP]);

export function readContextMenu(store: Store | undefined): ContextAction[] {
  const stored = readJson<string[]>(store, KEYS.contextMenu, [...DEFAULT_CONTEXT_MENU], isStringList);
  return stored.filter((a): a is ContextAction => ALL.has(a));
}

export function contextMenuEntries(enabled: readonly ContextAction[]): ContextMenuEntry[] {
  const item = (action: ContextAction): ContextMenuEntry => ({ kind: "item", action, label: CONTEXT_LABELS[action] });
  const actions = ACTION_GROUP.filter((a) => enabled.includes(a)).map(item);
  const tools = TOOL_GROUP.filter((a) => enabled.includes(a)).map(item);
  return actions.length > 0 && tools.length > 0 ? [...actions, { kind: "separator" }, ...tools] : [...actions, ...tools];
}

/**
 * Whether a right click on `target` falls on empty space: not in a field, a link, media or
 * an element with a menu of its own (`data-kv-context`), and no text is selected.
 */
export function isEmptySpace(target: Element | null, selectedText = ""): boolean {
  if (selectedText.trim() !== "") return false;
  for (let el: Element | null = target; el; el = el.parentElement) {
    const tag = el.tagName.toLowerCase();
    if (["input", "textarea", "select", "a", "img", "video", "audio", "canvas", "iframe"].includes(tag)) return false;
    if (el.hasAttribute("data-kv-context") || (el as HTMLElement).isContentEditable || el.getAttribute("contenteditable") === "true")
      return false;
  }
  return true;
}
