import { describe, expect, it } from "vitest";
import { Observable } from "./controller";

interface S {
  items: string[];
  count: number;
  note: string;
}

/** Counts its items after every change of them, as a derived field written during the change. */
class Counted extends Observable<S> {
  readonly seen: S[] = [];
  constructor() {
    super({ items: [], count: 0, note: "" });
  }
  add(item: string) {
    this.set({ items: [...this.state().items, item] });
  }
  annotate(note: string) {
    this.set({ note });
  }
  clear() {
    this.replace({ items: [], count: 0, note: "" });
  }
  protected override changed(before: S) {
    if (before.items !== this.state().items) this.amend({ count: this.state().items.length });
  }
}

describe("Observable", () => {
  it("merges a patch, keeps the state object between changes and tells each watcher once per change", () => {
    const c = new Counted();
    const told: S[] = [];
    c.subscribe(() => told.push(c.state()));
    const first = c.state();
    expect(c.state()).toBe(first);
    c.add("a");
    c.annotate("x");
    expect(c.state()).toEqual({ items: ["a"], count: 1, note: "x" });
    expect(first).toEqual({ items: [], count: 0, note: "" });
    expect(told.map((s) => [s.count, s.note])).toEqual([
      [1, ""],
      [1, "x"],
    ]);
  });

  it("runs the follow-up of a change before the watchers read the state", () => {
    const c = new Counted();
    const counts: number[] = [];
    c.subscribe(() => counts.push(c.state().count));
    c.add("a");
    c.add("b");
    c.clear();
    expect(counts).toEqual([1, 2, 0]);
  });

  it("stops telling a watcher once it unsubscribed, also from within a notification", () => {
    const c = new Counted();
    const calls: string[] = [];
    const offA = c.subscribe(() => {
      calls.push("a");
      offA();
    });
    const offB = c.subscribe(() => calls.push("b"));
    c.add("1");
    c.add("2");
    offB();
    c.add("3");
    expect(calls).toEqual(["a", "b", "b"]);
  });
});
