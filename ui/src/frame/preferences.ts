// The interface preferences the settings dialog edits in local storage, read by the workspace
// where it draws: hidden sidebar entries (never 全部), the enabled context-menu actions in their
// fixed order, the pinned panels, the hidden bottom-bar modules and the card font presets.
import { CONTEXT_LABELS, ACTION_GROUP, TOOL_GROUP, type ContextAction } from "./contextMenu";
import type { CardFont } from "../shared/cardFont";
import { DEFAULT_CARD_FONT } from "../shared/cardFont";
import { KEYS, isStringList, readJson, writeJson, type Store } from "../shared/storage";

export const BOTTOM_MODULES = ["libraryStats", "selectedQuestion", "statusBadges"] as const;
export type BottomModule = (typeof BOTTOM_MODULES)[number];

/** The bottom-bar modules the user has hidden. */
export function hiddenBottomModules(store: Store | undefined): Set<BottomModule> {
  const stored = readJson<string[]>(store, KEYS.bottombarHiddenModules, [], isStringList);
  return new Set(BOTTOM_MODULES.filter((m) => stored.includes(m)));
}

/** A stored list with `item` put in or taken out, in `order`'s order. */
export function toggled<T extends string>(order: readonly T[], current: readonly string[], item: T, on: boolean): T[] {
  return order.filter((x) => (x === item ? on : current.includes(x)));
}

export function setSidebarHidden(store: Store | undefined, entry: string, hidden: boolean, order: readonly string[]): string[] {
  if (entry === "all") return readJson<string[]>(store, KEYS.sidebarHidden, [], isStringList);
  const next = toggled(order, readJson<string[]>(store, KEYS.sidebarHidden, [], isStringList), entry, hidden).filter((e) => e !== "all");
  writeJson(store, KEYS.sidebarHidden, next);
  return next;
}

export const CONTEXT_ORDER: readonly ContextAction[] = [...ACTION_GROUP, ...TOOL_GROUP];
export { CONTEXT_LABELS };

export function setContextAction(store: Store | undefined, current: readonly ContextAction[], action: ContextAction, on: boolean): ContextAction[] {
  const next = toggled(CONTEXT_ORDER, current, action, on);
  writeJson(store, KEYS.contextMenu, next);
  return next;
}

export const CARD_PRESETS: Record<"standard" | "compact" | "reading", CardFont> = {
  standard: DEFAULT_CARD_FONT,
  compact: { family: DEFAULT_CARD_FONT.family, size: 10.5, lineHeight: 1.3, letterSpacing: 0 },
  reading: { family: "楷体", size: 14, lineHeight: 1.8, letterSpacing: 0.5 },
};

/** The preset a font equals, if any. */
export function presetOf(f: CardFont): keyof typeof CARD_PRESETS | null {
  for (const [k, p] of Object.entries(CARD_PRESETS)) {
    if (p.family === f.family && p.size === f.size && p.lineHeight === f.lineHeight && p.letterSpacing === f.letterSpacing) return k as keyof typeof CARD_PRESETS;
  }
  return null;
}

export function writeCardFont(store: Store | undefined, f: CardFont): void {
  writeJson(store, KEYS.examFont, f);
}
