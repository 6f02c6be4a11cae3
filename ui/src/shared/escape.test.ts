import { describe, expect, it, vi } from "vitest";
import { EscapeStack } from "./escape";

function esc(over: Partial<{ key: string; repeat: boolean; isComposing: boolean; defaultPrevented: boolean; keyCode: number }> = {}) {
  return { key: "Escape", repeat: false, isComposing: false, defaultPrevented: false, preventDefault: vi.fn(), ...over };
}

describe("the Escape stack", () => {
  it("closes the newest layer first and base layers only when nothing else is open", () => {
    const s = new EscapeStack();
    const closed: string[] = [];
    const offs: Record<string, () => void> = {};
    const open = (name: string, base = false) => {
      // A layer removes itself when it closes, as the screens do.
      offs[name] = s.register(() => {
        closed.push(name);
        offs[name]();
      }, { base });
    };
    open("dialog");
    open("selection", true);
    open("popup");
    const e = esc();
    expect(s.handle(e)).toBe(true);
    expect(e.preventDefault).toHaveBeenCalled();
    s.handle(esc());
    s.handle(esc());
    expect(closed).toEqual(["popup", "dialog", "selection"]);
    const last = esc();
    expect(s.handle(last)).toBe(false);
    expect(last.preventDefault).not.toHaveBeenCalled();
  });

  it("ignores composing, repeated and already used presses, and other keys", () => {
    const s = new EscapeStack();
    const close = vi.fn();
    s.register(close);
    for (const e of [esc({ isComposing: true }), esc({ keyCode: 229 }), esc({ repeat: true }), esc({ defaultPrevented: true }), esc({ key: "Enter" })]) {
      expect(s.handle(e)).toBe(false);
    }
    expect(close).not.toHaveBeenCalled();
  });
});
