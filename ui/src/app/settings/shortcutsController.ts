// The shortcuts tab's state: the bindings in use, the action whose new keys are being recorded,
// and the press last refused because another action has it. A recorded binding replaces the
// action's list and is stored at once (kv-keybindings holds only the actions that differ from
// their defaults), so the workspace, which reads the bindings at each press, obeys it at once.
//
//   const c = new ShortcutsController({ store: pageStorage(), mac: isMacPlatform() });
//   c.start("viewCard");
//   c.press(keydown);        // true: the press was the recorder's; state().keymap.viewCard
//   c.reset("viewCard");     // back to its default; c.resetAll() for every action
import { Controller } from "../../shared/controller";
import { KEYS, writeJson, type Store } from "../../shared/storage";
import { ACTIONS, conflictOf, DEFAULT_BINDINGS, readKeymap, recordBinding, type KeyPress, type Keymap, type ShortcutAction } from "../shortcuts";

export interface ShortcutsState {
  keymap: Keymap;
  /** The action waiting for its new keys, or null. */
  recording: ShortcutAction | null;
  /** The binding last refused for `action` (pressed or reset to) because `with` already uses it. */
  conflict: { action: ShortcutAction; binding: string; with: ShortcutAction } | null;
}

export interface ShortcutsDeps {
  store: Store | undefined;
  mac: boolean;
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export class ShortcutsController extends Controller<ShortcutsState, ShortcutsDeps> {
  constructor(deps: ShortcutsDeps) {
    super({ keymap: readKeymap(deps.store), recording: null, conflict: null }, deps);
  }

  /** Whether the action has its built-in bindings. */
  isDefault(action: ShortcutAction): boolean {
    return sameList(this.state().keymap[action], DEFAULT_BINDINGS[action]);
  }

  /** Waits for the action's new keys (another action's recording is given up). */
  start(action: ShortcutAction): void {
    this.set({ recording: action, conflict: null });
  }

  cancel(): void {
    this.set({ recording: null, conflict: null });
  }

  /**
   * A key press while the tab is open. While recording it is the recorder's (true, and the view
   * keeps it from the workspace's shortcuts and the Escape layers): Escape alone cancels, a
   * modifier alone or a key without a modifier is waited past, a binding another action uses
   * is refused naming that action, any other becomes the action's binding. Otherwise false.
   */
  press(e: KeyPress): boolean {
    const action = this.state().recording;
    if (!action) return false;
    if (e.key === "Escape" && !e.ctrlKey && !e.metaKey && !e.shiftKey && !e.altKey) {
      this.cancel();
      return true;
    }
    const binding = recordBinding(e, this.d.mac);
    if (!binding) return true;
    const other = conflictOf(this.state().keymap, action, binding);
    if (other) {
      this.set({ conflict: { action, binding, with: other } });
      return true;
    }
    this.store({ ...this.state().keymap, [action]: [binding] });
    this.set({ recording: null, conflict: null });
    return true;
  }

  /** The action's built-in bindings again, unless another action has taken one of them since. */
  reset(action: ShortcutAction): void {
    const keymap = this.state().keymap;
    const other = DEFAULT_BINDINGS[action].map((b) => [b, conflictOf(keymap, action, b)] as const).find(([, a]) => a);
    if (other) {
      this.set({ recording: null, conflict: { action, binding: other[0], with: other[1]! } });
      return;
    }
    this.store({ ...keymap, [action]: [...DEFAULT_BINDINGS[action]] });
    this.set({ recording: null, conflict: null });
  }

  resetAll(): void {
    this.store({ ...DEFAULT_BINDINGS });
    this.set({ recording: null, conflict: null });
  }

  /** Stores the actions that differ from their defaults, then reads the bindings back. */
  private store(next: Keymap): void {
    const changed = Object.fromEntries(ACTIONS.filter((a) => !sameList(next[a], DEFAULT_BINDINGS[a])).map((a) => [a, next[a]]));
    writeJson(this.d.store, KEYS.keybindings, changed);
    this.amend({ keymap: readKeymap(this.d.store) });
  }
}
