// The global keyboard shortcuts: seven actions, each with a list of bindings the user may
// change (kv-keybindings). A binding is modifiers and one key joined by "+", lower case, e.g.
// "mod+shift+f"; `mod` is Ctrl, or Command on a Mac. A valid binding has at least one modifier.
import { KEYS, readJson, type Store } from "../shared/storage";

export const ACTIONS = [
  "focusSearch",
  "viewList",
  "viewCard",
  "viewWaterfall",
  "viewCompact",
  "toggleBasket",
  "openSettings",
] as const;
export type ShortcutAction = (typeof ACTIONS)[number];

export const DEFAULT_BINDINGS: Record<ShortcutAction, string[]> = {
  focusSearch: ["mod+f"],
  viewList: ["mod+1"],
  viewCard: ["mod+2"],
  viewWaterfall: ["mod+3"],
  viewCompact: ["mod+4"],
  toggleBasket: ["mod+b"],
  openSettings: ["mod+,"],
};

/** The catalogue key of an action's label. */
export function actionLabelKey(action: ShortcutAction): string {
  return `settings:shortcuts.${action}`;
}

export interface Binding {
  mod: boolean;
  shift: boolean;
  alt: boolean;
  key: string;
}

const MODIFIERS = new Set(["mod", "shift", "alt"]);

/** The binding a text names, or undefined when it is not a valid binding. */
export function parseBinding(text: string): Binding | undefined {
  if (typeof text !== "string" || text === "" || text !== text.toLowerCase()) return undefined;
  // The key may itself be "+" ("mod++").
  const parts = text.endsWith("++") ? [...text.slice(0, -2).split("+"), "+"] : text.split("+");
  const key = parts.pop();
  if (!key || MODIFIERS.has(key)) return undefined;
  const b: Binding = { mod: false, shift: false, alt: false, key };
  for (const m of parts) {
    if (!MODIFIERS.has(m) || b[m as "mod" | "shift" | "alt"]) return undefined;
    b[m as "mod" | "shift" | "alt"] = true;
  }
  return b.mod || b.shift || b.alt ? b : undefined;
}

export function bindingText(b: Binding): string {
  return [b.mod && "mod", b.shift && "shift", b.alt && "alt", b.key].filter(Boolean).join("+");
}

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function isMacPlatform(platform = typeof navigator === "undefined" ? "" : navigator.platform || navigator.userAgent): boolean {
  return /mac|iphone|ipad/i.test(platform);
}

function modDown(e: KeyPress, mac: boolean): boolean {
  return mac ? e.metaKey : e.ctrlKey;
}

/** Whether a key press is exactly this binding: same key (lower-cased), same three modifiers. */
export function matches(e: KeyPress, b: Binding, mac: boolean): boolean {
  return (
    e.key.toLowerCase() === b.key && modDown(e, mac) === b.mod && e.shiftKey === b.shift && e.altKey === b.alt
  );
}

const MODIFIER_KEYS = new Set(["control", "meta", "shift", "alt", "altgraph", "os"]);

/** The binding a press records, or undefined for a press of a modifier alone or without one. */
export function recordBinding(e: KeyPress, mac: boolean): string | undefined {
  const key = e.key.toLowerCase();
  if (MODIFIER_KEYS.has(key)) return undefined;
  const b = { mod: modDown(e, mac), shift: e.shiftKey, alt: e.altKey, key };
  return b.mod || b.shift || b.alt ? bindingText(b) : undefined;
}

export type Keymap = Record<ShortcutAction, string[]>;

/** The stored key bindings over the defaults: an action's stored list counts only when it holds valid bindings. */
export function readKeymap(store: Store | undefined): Keymap {
  const stored = readJson(store, KEYS.keybindings, {} as Record<string, unknown>, (v): v is Record<string, unknown> =>
    typeof v === "object" && v !== null && !Array.isArray(v),
  );
  const out = { ...DEFAULT_BINDINGS };
  for (const action of ACTIONS) {
    const list = stored[action];
    if (!Array.isArray(list)) continue;
    const valid = list.filter((s): s is string => typeof s === "string" && parseBinding(s) !== undefined);
    if (valid.length > 0) out[action] = valid;
  }
  return out;
}

/** The action whose bindings match the press, if any. */
export function actionFor(e: KeyPress, keymap: Keymap, mac: boolean): ShortcutAction | undefined {
  for (const action of ACTIONS) {
    for (const text of keymap[action]) {
      const b = parseBinding(text);
      if (b && matches(e, b, mac)) return action;
    }
  }
  return undefined;
}

/** Another action that already uses `binding`: the conflict to report, or undefined. */
export function conflictOf(keymap: Keymap, action: ShortcutAction, binding: string): ShortcutAction | undefined {
  return ACTIONS.find((a) => a !== action && keymap[a].includes(binding));
}

/** "Ctrl+⇧+F" (on a Mac "⌘+⇧+F"), the key in capitals; several joined by " / "; "—" for none. */
export function displayBindings(list: readonly string[], mac: boolean): string {
  const shown = list
    .map(parseBinding)
    .filter((b): b is Binding => b !== undefined)
    .map((b) =>
      [b.mod && (mac ? "⌘" : "Ctrl"), b.shift && "⇧", b.alt && (mac ? "⌥" : "Alt"), b.key.toUpperCase()]
        .filter(Boolean)
        .join("+"),
    );
  return shown.length ? shown.join(" / ") : "—";
}

/** Whether focus is where the user types, so shortcuts must not fire. */
export function isTypingTarget(target: EventTarget | null): boolean {
  const el = target as (HTMLElement & { isContentEditable?: boolean }) | null;
  if (!el || typeof el.tagName !== "string") return false;
  const tag = el.tagName.toLowerCase();
  if (tag === "input" || tag === "textarea" || tag === "select") return true;
  if (el.isContentEditable) return true;
  return typeof el.closest === "function" && el.closest(".cm-editor, [contenteditable='true'], [contenteditable='']") !== null;
}

/** Listens on `target` for the shortcuts of `keymap()` and runs `run(action)`; returns the remover. */
export function listenShortcuts(
  target: Pick<Window, "addEventListener" | "removeEventListener">,
  keymap: () => Keymap,
  run: (action: ShortcutAction) => void,
  mac = isMacPlatform(),
): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.repeat || isTypingTarget(e.target)) return;
    const action = actionFor(e, keymap(), mac);
    if (!action) return;
    e.preventDefault();
    run(action);
  };
  target.addEventListener("keydown", onKey as EventListener);
  return () => target.removeEventListener("keydown", onKey as EventListener);
}
