// @vitest-environment happy-dom
// The basket: one ordered list per library path in one storage key, the browser's single list,
// stored values that are not lists, writes that fail, and the pack export's arguments.
import { describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { memoryStore } from "../shared/testing";
import { BasketStore, basketPackName, exportBasket, pruneBasket, readBasket, toggledQuestion, withQuestion, withoutQuestion, writeBasket } from "./basket";

const BY_LIBRARY = "kv-basket-by-library";

describe("basket storage", () => {
  it("keeps each library's order and leaves the others alone", () => {
    const store = memoryStore({ [BY_LIBRARY]: JSON.stringify({ "/b.library": ["q-9"] }) });
    expect(writeBasket(store, "/a.library", true, ["q-3", "q-1", "q-2"])).toBe(true);
    expect(readBasket(store, "/a.library", true)).toEqual(["q-3", "q-1", "q-2"]);
    expect(readBasket(store, "/b.library", true)).toEqual(["q-9"]);
    expect(JSON.parse(store.data.get(BY_LIBRARY)!)).toEqual({ "/b.library": ["q-9"], "/a.library": ["q-3", "q-1", "q-2"] });
    // Outside the shell one list under its own key.
    writeBasket(store, "/a.library", false, ["q-5"]);
    expect(store.data.get("kv-basket")).toBe('["q-5"]');
    expect(readBasket(store, "/anything", false)).toEqual(["q-5"]);
  });

  it.each([
    ["not JSON", "{", []],
    ["a list instead of a map", '["q-1"]', []],
    ["the library's entry not a list", '{"/a.library": "q-1"}', []],
    ["foreign and repeated entries", '{"/a.library": ["q-1", 7, "", "q-2", "q-1"]}', ["q-1", "q-2"]],
  ])("a stored value with %s reads as what it holds of ids", (_what, raw, want) => {
    expect(readBasket(memoryStore({ [BY_LIBRARY]: raw }), "/a.library", true)).toEqual(want);
  });

  it("a refused write is reported, not thrown", () => {
    const store = memoryStore();
    store.setItem = () => {
      throw new Error("QuotaExceededError");
    };
    expect(writeBasket(store, "/a.library", true, ["q-1"])).toBe(false);
    expect(writeBasket(undefined, "/a.library", true, ["q-1"])).toBe(false);
  });

  it.each([
    [withQuestion, ["a", "b"], "c", ["a", "b", "c"]],
    [withQuestion, ["a", "b"], "a", ["a", "b"]],
    [withoutQuestion, ["a", "b", "c"], "b", ["a", "c"]],
    [toggledQuestion, ["a", "b"], "a", ["b"]],
    [toggledQuestion, ["b"], "a", ["b", "a"]],
  ])("%o %j %s gives %j", (op, list, id, want) => {
    expect(op(list, id)).toEqual(want);
  });
});

describe("BasketStore", () => {
  it("shares one list per library between its readers and tells them of changes", () => {
    const store = memoryStore();
    const baskets = new BasketStore(() => store, () => true);
    const seen = vi.fn();
    baskets.subscribe(seen);
    const before = baskets.ids("/a.library");
    expect(baskets.ids("/a.library")).toBe(before); // a stable snapshot
    baskets.update("/a.library", (l) => withQuestion(l, "q-2"));
    baskets.update("/a.library", (l) => withQuestion(l, "q-1"));
    baskets.update("/b.library", (l) => withQuestion(l, "q-7"));
    expect(seen).toHaveBeenCalledTimes(3);
    expect(baskets.ids("/a.library")).toEqual(["q-2", "q-1"]);
    // A new page (a restart) reads what was written.
    const again = new BasketStore(() => store, () => true);
    expect(again.ids("/a.library")).toEqual(["q-2", "q-1"]);
    expect(again.ids("/b.library")).toEqual(["q-7"]);
  });
});

describe("exportBasket", () => {
  const deps = (path: string | null) => {
    const calls: unknown[] = [];
    const back = new FakeBackend({ export_library: ({ outPath }) => ({ question_count: 2, out_path: outPath }) }, { before: (name, args) => calls.push([name, args]) });
    return {
      calls,
      back,
      chooseSavePath: vi.fn(async (opts: unknown) => {
        calls.push(["dialog", opts]);
        return path;
      }),
      invoke: back.invoke,
    };
  };

  it("exports exactly the basket's ids, in order, to the chosen path", async () => {
    const d = deps("/home/t/期中.kvpack");
    expect(await exportBasket(d, "/home/t/高一数学.library", ["q-3", "q-1"], "题目包")).toBe("/home/t/期中.kvpack");
    expect(d.calls).toEqual([
      ["dialog", { defaultPath: "高一数学.kvpack", filters: [{ name: "题目包", extensions: ["kvpack"] }] }],
      ["export_library", { library: "/home/t/高一数学.library", questionIds: ["q-3", "q-1"], outPath: "/home/t/期中.kvpack" }],
    ]);
  });

  it("a cancelled dialog or an empty basket exports nothing", async () => {
    const cancelled = deps(null);
    expect(await exportBasket(cancelled, "/a.library", ["q-1"], "题目包")).toBeNull();
    expect(cancelled.back.calls).toEqual([]);
    const empty = deps("/x.kvpack");
    expect(await exportBasket(empty, "/a.library", [], "题目包")).toBeNull();
    expect(empty.chooseSavePath).not.toHaveBeenCalled();
  });

  it.each([
    ["/home/t/高一数学.library", "高一数学.kvpack"],
    ["/home/t/高一数学.library/", "高一数学.kvpack"],
    ["/home/t/a:b", "a_b.kvpack"],
    ["", "basket.kvpack"],
  ])("the pack of %s is suggested as %s", (lib, name) => {
    expect(basketPackName(lib)).toBe(name);
  });
});

describe("the basket against the library", () => {
  const raw = (qid: string) => ({ qid, raw: "\\begin{question}\n题\n\\end{question}\n" });

  it("drops the questions the library no longer holds, keeping the order and what came meanwhile", async () => {
    const store = new BasketStore(() => memoryStore(), () => true);
    store.set("/a.library", ["q-3", "q-gone", "q-1"]);
    const back = new FakeBackend({
      get_questions: ({ ids }) => {
        // A question added while the library is asked stays.
        store.update("/a.library", (l) => withQuestion(l, "q-new"));
        return ids.filter((id) => id !== "q-gone").map(raw);
      },
    });
    expect(await pruneBasket(back.invoke, store, "/a.library")).toBe(true);
    expect(store.ids("/a.library")).toEqual(["q-3", "q-1", "q-new"]);
    expect(back.callsOf("get_questions")).toEqual([{ ids: ["q-3", "q-gone", "q-1"] }]);
  });

  it("asks nothing for an empty basket and keeps the basket when the library cannot answer", async () => {
    const store = new BasketStore(() => memoryStore(), () => true);
    const back = new FakeBackend({
      get_questions: () => {
        throw { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "题库尚未加载" };
      },
    });
    expect(await pruneBasket(back.invoke, store, "/a.library")).toBe(true);
    expect(back.calls).toEqual([]);
    store.set("/a.library", ["q-1"]);
    expect(await pruneBasket(back.invoke, store, "/a.library")).toBe(false);
    expect(store.ids("/a.library")).toEqual(["q-1"]);
  });
});
