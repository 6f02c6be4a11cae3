// @vitest-environment happy-dom
// The result list over a scripted back end: only the latest search is shown, records come in
// batches for the rows in view, a large library keeps a bounded number of rows in the page,
// and a library switch never shows the old library's records.
import { act } from "react";
import { afterAll, describe, expect, it, vi } from "vitest";
import type { CommandArgMap, CommandResult } from "../ipc/commands";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { mount, textOutsideFormulas } from "../shared/testing";
import type { ListView } from "./listView";
import type { BrowseQuery } from "../ipc/generated/commands";
import { assignSlots, RECORD_CACHE_SIZE, ResultList } from "./ResultList";

// KaTeX refuses a document in quirks mode; the window's page is in standards mode.
vi.hoisted(() => Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true }));

const HEIGHT = 800;
const WIDTH = 856;
const restore: (() => void)[] = [];
// The indexes the measured rows showed when they were given to the size observer (which reports
// a newly observed element's size at once).
const observedIndexes: number[] = [];
{
  const observe = ResizeObserver.prototype.observe;
  ResizeObserver.prototype.observe = function (this: ResizeObserver, target: Element, options?: ResizeObserverOptions) {
    if (target instanceof HTMLElement && target.dataset.index !== undefined) observedIndexes.push(Number(target.dataset.index));
    observe.call(this, target, options);
  };
  restore.push(() => (ResizeObserver.prototype.observe = observe));
}
for (const [prop, value] of [["clientHeight", HEIGHT], ["clientWidth", WIDTH], ["offsetHeight", HEIGHT], ["offsetWidth", WIDTH]] as const) {
  const base = Object.getOwnPropertyDescriptor(HTMLElement.prototype, prop) ?? Object.getOwnPropertyDescriptor(Element.prototype, prop);
  Object.defineProperty(HTMLElement.prototype, prop, {
    configurable: true,
    get(this: HTMLElement) {
      if (this.classList.contains("kv-results")) return value;
      // Measured rows and cards are as tall as a drawn stem would be.
      if (prop === "offsetHeight" && this.hasAttribute("data-index")) return 150;
      return base?.get?.call(this) ?? 0;
    },
  });
  restore.push(() => base && Object.defineProperty(HTMLElement.prototype, prop, base));
}
afterAll(() => restore.forEach((r) => r()));

const ids = (n: number, prefix = "q") => Array.from({ length: n }, (_, i) => `${prefix}${i}`);
const raw = (id: string, stem = `题干 ${id}`) => ({ qid: id, raw: `%%KOVRIN-META v=0.1\n%% id: ${id}\n%%END-META\n\\begin{question}\n${stem}\n\\end{question}\n` });

type Asked = "search" | "get_questions";

/** A call the list made, answered when the test resolves it. */
interface Call<N extends Asked> {
  name: N;
  args: CommandArgMap[N];
  resolve: (v: CommandResult<N>) => void;
}

function scripted() {
  const calls: (Call<"search"> | Call<"get_questions">)[] = [];
  // A look at the page as each call is made; a failure for the next call, whatever it is.
  let watch: ((name: string, args: Record<string, unknown>) => void) | undefined;
  let failure: unknown;
  const pending =
    <N extends Asked>(name: N) =>
    (args: CommandArgMap[N]) =>
      new Promise<CommandResult<N>>((resolve) => calls.push({ name, args, resolve } as Call<"search"> | Call<"get_questions">));
  const back = new FakeBackend(
    { search: pending("search"), get_questions: pending("get_questions") },
    {
      before: (name, args) => {
        watch?.(name, args);
        if (failure === undefined) return;
        const e = failure;
        failure = undefined;
        throw e;
      },
    },
  );
  return {
    calls,
    invoke: back.invoke,
    of: <N extends Asked>(name: N) => calls.filter((c) => c.name === name) as unknown as Call<N>[],
    watch: (f: (name: string, args: Record<string, unknown>) => void) => void (watch = f),
    failNext: (error: unknown) => void (failure = error),
  };
}

const flush = () => act(async () => await new Promise((r) => setTimeout(r, 0)));

async function render(b: ReturnType<typeof scripted>, query: BrowseQuery, view: ListView = "list", epoch = "/a") {
  const onFailure = vi.fn();
  const node = (q: BrowseQuery, v: ListView, e: string) => <ResultList invoke={b.invoke} query={q} epoch={e} revision={0} view={v} selected={null} onSelect={() => undefined} onFailure={onFailure} />;
  const m = await mount(node(query, view, epoch));
  return { ...m, onFailure, rerender: (q: BrowseQuery, v: ListView = view, e = epoch) => act(async () => m.root.render(node(q, v, e))) };
}

const shown = (c: HTMLElement) => [...c.querySelectorAll(".kv-stem")].map((e) => e.getAttribute("data-qid"));

describe("the rows' places", () => {
  const slotsOf = (m: Map<number, number>) => Object.fromEntries(m);
  it.each([
    // name, indexes drawn before, indexes drawn now, places now
    ["the first rows get new places", [], [0, 1, 2], { 0: 0, 1: 1, 2: 2 }],
    ["a row down: the rows still drawn keep theirs, the new row takes the one left", [0, 1, 2, 3], [1, 2, 3, 4], { 1: 1, 2: 2, 3: 3, 4: 0 }],
    ["a jump far down: every place is used again, none added", [0, 1, 2, 3], [50, 51, 52, 53], { 50: 0, 51: 1, 52: 2, 53: 3 }],
    ["more rows than before: the old places first, then new ones", [10, 11], [20, 21, 22, 23], { 20: 0, 21: 1, 22: 2, 23: 3 }],
    ["fewer rows: the places left over are not given twice", [0, 1, 2, 3], [2, 7], { 2: 2, 7: 0 }],
  ] as const)("%s", (_name, before, now, want) => {
    const previous = assignSlots(new Map(), before);
    const next = assignSlots(previous, now);
    expect(slotsOf(next)).toEqual(want);
    expect(new Set(next.values()).size).toBe(next.size);
  });
});

describe("the result list", () => {
  it("applies only the latest search: a slow earlier reply does not replace a later one", async () => {
    const b = scripted();
    const m = await render(b, { selKind: "all", query: "函数" });
    await m.rerender({ selKind: "all", query: "函数 导数" });
    const [first, second] = b.of("search");
    expect(second!.args.query).toMatchObject({ query: "函数 导数" });
    await act(async () => second!.resolve(["b1", "b2"]));
    await act(async () => first!.resolve(["a1", "a2", "a3"]));
    expect(shown(m.container)).toEqual(["b1", "b2"]);
    await m.unmount();
  });

  it("fetches the rows in view in batches, once each, and fills placeholders with the records", async () => {
    const b = scripted();
    const m = await render(b, { selKind: "all" });
    await act(async () => b.of("search")[0]!.resolve(ids(5000)));
    const fetches = b.of("get_questions");
    const asked = fetches.flatMap((c) => c.args.ids as string[]);
    // A page of 800 px at 188 px rows and the overscan: a handful, not the library.
    expect(asked.length).toBeGreaterThan(4);
    expect(asked.length).toBeLessThan(20);
    expect(new Set(asked).size).toBe(asked.length);
    expect(m.container.querySelectorAll(".kv-stem[aria-busy=true]").length).toBe(asked.length);
    await m.rerender({ selKind: "all" });
    expect(b.of("get_questions")).toHaveLength(fetches.length);
    await act(async () => fetches.forEach((c) => c.resolve((c.args.ids as string[]).map((id) => raw(id)))));
    await flush();
    expect(m.container.querySelectorAll(".kv-stem[aria-busy=true]").length).toBe(0);
    expect(m.container.querySelector("[data-qid=q0]")?.textContent).toContain("题干 q0");
    await m.unmount();
  });

  it("asks for a new reply's rows in view when the reply arrives, before drawing them as placeholders", async () => {
    const b = scripted();
    const m = await render(b, { selKind: "all", query: "x" });
    await act(async () => b.of("search")[0]!.resolve(ids(3, "a")));
    // What the page shows when each batch is asked for.
    const drawn = new Map<string, (string | null)[]>();
    b.watch((name, args) => {
      if (name === "get_questions") for (const id of args.ids as string[]) drawn.set(id, shown(m.container));
    });
    await m.rerender({ selKind: "all", query: "y" });
    await act(async () => b.of("search").at(-1)!.resolve(ids(500, "b")));
    const asked = b.of("get_questions").flatMap((c) => c.args.ids as string[]).filter((id) => id.startsWith("b"));
    const busy = [...m.container.querySelectorAll(".kv-stem[aria-busy=true]")].map((e) => e.getAttribute("data-qid"));
    // Every placeholder's record is asked for, each once, and the first screen was asked for
    // while the page still showed the previous reply.
    expect(new Set(asked).size).toBe(asked.length);
    for (const id of busy) expect(asked).toContain(id);
    for (const id of ["b0", "b1", "b2", "b3", "b4"]) expect(drawn.get(id)).toEqual(["a0", "a1", "a2"]);
    await m.unmount();
  });

  it("draws a new reply's rows in view first; the rows beyond follow once the frame showed them, with their records", async () => {
    const b = scripted();
    const m = await render(b, { selKind: "all" });
    await act(async () => b.of("search")[0]!.resolve(ids(5000)));
    const [first] = b.of("get_questions");
    expect(b.of("get_questions")).toHaveLength(1);
    // A page of 800 px at 188 px rows: six rows (the last one cut), asked for and drawn, no more.
    expect(first!.args.ids).toEqual(ids(6));
    expect(shown(m.container)).toEqual(ids(6));
    await act(async () => first!.resolve(ids(6).map((id) => raw(id))));
    await act(async () => await new Promise((r) => setTimeout(r, 50)));
    // After the frame: the overscan's records are asked for, their rows not drawn yet.
    const [, next] = b.of("get_questions");
    expect(next!.args.ids).toEqual(["q6", "q7", "q8", "q9"]);
    expect(shown(m.container)).toEqual(ids(6));
    await act(async () => next!.resolve((next!.args.ids as string[]).map((id) => raw(id))));
    await flush();
    expect(shown(m.container)).toEqual(ids(10));
    expect(m.container.querySelectorAll(".kv-stem[aria-busy=true]").length).toBe(0);
    expect(b.of("get_questions")).toHaveLength(2);
    await m.unmount();
  });

  it("highlights the words of the reply it shows: a new text leaves the rows as they are until its reply comes", async () => {
    const b = scripted();
    const marked = (c: HTMLElement) => [...c.querySelectorAll("[data-qid=a0] mark")].map((e) => e.textContent);
    const m = await render(b, { selKind: "all", query: "函数" });
    await act(async () => b.of("search")[0]!.resolve(["a0"]));
    await act(async () => b.of("get_questions")[0]!.resolve([raw("a0", "已知函数的导数")]));
    await flush();
    expect(marked(m.container)).toEqual(["函数"]);
    const row = m.container.querySelector("[data-qid=a0] .kv-content");
    expect(row).not.toBeNull();
    await m.rerender({ selKind: "all", query: "导数" });
    // Asked for, not answered: the rows are the old reply's, with its words and its nodes.
    expect(b.of("search")).toHaveLength(2);
    expect(marked(m.container)).toEqual(["函数"]);
    expect(m.container.querySelector("[data-qid=a0] .kv-content")).toBe(row);
    await act(async () => b.of("search")[1]!.resolve(["a0"]));
    await flush();
    expect(marked(m.container)).toEqual(["导数"]);
    await m.unmount();
  });

  it.each(["list", "compact", "card", "waterfall"] as const)("a library of 20,000 keeps a bounded number of rows in the %s view while scrolling", async (view) => {
    const b = scripted();
    const m = await render(b, { selKind: "all" }, view);
    await act(async () => b.of("search")[0]!.resolve(ids(20000)));
    const scroller = m.container.querySelector(".kv-results") as HTMLElement;
    const counts: number[] = [];
    for (const top of [0, 50_000, 400_000, 1_000_000]) {
      await act(async () => {
        scroller.scrollTop = top;
        scroller.dispatchEvent(new Event("scroll"));
      });
      counts.push(m.container.querySelectorAll(".kv-stem").length);
    }
    for (const n of counts) {
      expect(n).toBeGreaterThan(0);
      expect(n).toBeLessThan(60);
    }
    // The rows drawn after scrolling are the ones further down, not the first ones again.
    expect(shown(m.container)).not.toContain("q0");
    await m.unmount();
  });

  it("keeps a bounded number of records: rows scrolled past long ago are asked for again, rows just seen are not", async () => {
    const b = scripted();
    const m = await render(b, { selKind: "all" });
    await act(async () => b.of("search")[0]!.resolve(ids(20000)));
    const scroller = m.container.querySelector(".kv-results") as HTMLElement;
    let answered = 0;
    const answer = () =>
      act(async () => {
        for (const c of b.of("get_questions").slice(answered)) c.resolve((c.args.ids as string[]).map((id) => raw(id)));
        answered = b.of("get_questions").length;
      });
    const scrollTo = async (top: number) => {
      await act(async () => {
        scroller.scrollTop = top;
        scroller.dispatchEvent(new Event("scroll"));
      });
      await answer();
      await flush();
    };
    const asked = () => b.of("get_questions").flatMap((c) => c.args.ids as string[]);
    await answer();
    // Page after page until well over the cache's size of records was fetched.
    let top = 0;
    while (new Set(asked()).size < RECORD_CACHE_SIZE * 1.5) await scrollTo((top += HEIGHT * 2));
    const fetched = asked().length;
    // The page before is still kept: drawn again without asking.
    await scrollTo(top - HEIGHT * 2);
    expect(asked().length).toBe(fetched);
    expect(m.container.querySelectorAll(".kv-stem[aria-busy=true]").length).toBe(0);
    // The first page was dropped: asked for again, and drawn with its records once they come.
    await scrollTo(0);
    expect(asked().slice(fetched)).toContain("q0");
    expect(m.container.querySelectorAll(".kv-stem[aria-busy=true]").length).toBe(0);
    expect(m.container.querySelector("[data-qid=q0]")?.textContent).toContain("题干 q0");
    // Each record was asked for once until it was dropped.
    expect(new Set(asked().slice(0, fetched)).size).toBe(fetched);
    await m.unmount();
  });

  it("scrolling refills the same row elements; a row still in view is not drawn again", async () => {
    const b = scripted();
    const m = await render(b, { selKind: "all" });
    await act(async () => b.of("search")[0]!.resolve(ids(20000)));
    const scroller = m.container.querySelector(".kv-results") as HTMLElement;
    let answered = 0;
    const scrollTo = async (top: number) => {
      await act(async () => {
        scroller.scrollTop = top;
        scroller.dispatchEvent(new Event("scroll"));
      });
      await act(async () => {
        for (const c of b.of("get_questions").slice(answered)) c.resolve((c.args.ids as string[]).map((id) => raw(id)));
        answered = b.of("get_questions").length;
      });
      await flush();
    };
    await scrollTo(0);
    const rows = () => [...m.container.querySelectorAll<HTMLElement>(".kv-stem")];
    const first = rows();
    const text = (qid: string) => m.container.querySelector(`[data-qid=${qid}] .kv-text`)?.firstChild;
    const q2 = text("q2");
    expect(q2).toBeTruthy();
    // One row further: q2 is still drawn, with the very nodes it had.
    await scrollTo(150);
    expect(text("q2")).toBe(q2);
    // Far down: other questions in the same elements.
    observedIndexes.length = 0;
    await scrollTo(1_000_000);
    const far = rows();
    expect(far.map((e) => e.dataset.qid)).not.toContain("q0");
    expect(far.filter((e) => first.includes(e)).length).toBeGreaterThanOrEqual(Math.min(far.length, first.length) - 1);
    expect(far[0]!.textContent).toContain(`题干 ${far[0]!.dataset.qid}`);
    // Each refilled element is measured for the row it shows now.
    for (const e of m.container.querySelectorAll<HTMLElement>(".kv-stems > [data-index]")) expect(observedIndexes).toContain(Number(e.dataset.index));
    await m.unmount();
  });

  it("lays the grid's cards three to a row at 856 px", async () => {
    const b = scripted();
    const m = await render(b, { selKind: "all" }, "card");
    await act(async () => b.of("search")[0]!.resolve(ids(7)));
    const rows = [...m.container.querySelectorAll(".kv-card-row")].map((r) => [...r.querySelectorAll(".kv-stem")].map((e) => e.getAttribute("data-qid")));
    expect(rows).toEqual([["q0", "q1", "q2"], ["q3", "q4", "q5"], ["q6"]]);
    await m.unmount();
  });

  it("a card typesets its choices, answer and solution as it does its stem", async () => {
    const b = scripted();
    const m = await render(b, { selKind: "all", query: "子集" }, "card");
    await act(async () => b.of("search")[0]!.resolve(["c1"]));
    const source = "%%KOVRIN-META v=0.1\n%% id: c1\n%%END-META\n\\begin{question}\n集合 $A=\\{1,2\\}$ 的子集\n\\begin{choices}\n\\item $\\{1\\}$\n\\item* $\\{1,2\\}$ 与子集\n\\end{choices}\n\\end{question}\n\\begin{solution}\n由 $x^2-3x+2=0$ 得\n\\end{solution}\n";
    await act(async () => b.of("get_questions")[0]!.resolve([{ qid: "c1", raw: source }]));
    await flush();
    const fact = (field: string) => m.container.querySelector(`.kv-card[data-qid=c1] .kv-card-fact[data-field=${field}]`) as HTMLElement;
    for (const field of ["choices", "answer", "solution"]) {
      const shownText = textOutsideFormulas(fact(field));
      for (const source of ["$", "\\{", "\\item", "\\begin"]) expect(shownText, field).not.toContain(source);
    }
    expect(textOutsideFormulas(fact("choices"))).toBe("A.   B.  与子集");
    expect(fact("choices").querySelectorAll(".katex").length).toBe(2);
    expect(fact("solution").querySelectorAll(".katex").length).toBe(1);
    expect(fact("answer").textContent).toBe("B");
    // The search words are marked in the choices as in the stem.
    expect(fact("choices").querySelector("mark")?.textContent).toBe("子集");
    await m.unmount();
  });

  it("after a library switch the old library's records are not shown", async () => {
    const b = scripted();
    const m = await render(b, { selKind: "all" }, "list", "/a");
    await act(async () => b.of("search")[0]!.resolve(["same"]));
    const oldBatch = b.of("get_questions")[0]!;
    await m.rerender({ selKind: "all" }, "list", "/b");
    await act(async () => b.of("search")[1]!.resolve(["same"]));
    await act(async () => oldBatch.resolve([raw("same", "旧题库的题")]));
    await flush();
    expect(m.container.textContent).not.toContain("旧题库的题");
    const newBatch = b.of("get_questions")[1]!;
    expect(newBatch.args.ids).toEqual(["same"]);
    await act(async () => newBatch.resolve([raw("same", "新题库的题")]));
    await flush();
    expect(m.container.textContent).toContain("新题库的题");
    await m.unmount();
  });

  it("a batch asked for before a save is dropped; the records are read again; the count follows the reply", async () => {
    const b = scripted();
    const counts: (number | null)[] = [];
    const node = (revision: number) => (
      <ResultList invoke={b.invoke} query={{ selKind: "all" }} epoch="/a" revision={revision} view="list" selected={null} onSelect={() => undefined} onFailure={() => undefined} onCount={(n) => counts.push(n)} />
    );
    const m = await mount(node(0));
    await act(async () => b.of("search")[0]!.resolve(["q1", "q2"]));
    expect(counts.at(-1)).toBe(2);
    const before = b.of("get_questions")[0]!;
    await act(async () => m.root.render(node(1)));
    // The new revision searches again and asks for the records anew.
    await act(async () => b.of("search")[1]!.resolve(["q1"]));
    expect(counts.at(-1)).toBe(1);
    await act(async () => before.resolve([raw("q1", "保存前的题干")]));
    await flush();
    expect(m.container.textContent).not.toContain("保存前的题干");
    const after = b.of("get_questions").at(-1)!;
    expect(after).not.toBe(before);
    expect(after.args.ids).toContain("q1");
    await act(async () => after.resolve([raw("q1", "保存后的题干")]));
    await flush();
    expect(m.container.textContent).toContain("保存后的题干");
    await m.unmount();
  });

  it("an empty result says so; a failed search keeps the previous list", async () => {
    const b = scripted();
    const m = await render(b, { selKind: "all", query: "x" });
    await act(async () => b.of("search")[0]!.resolve(["q1"]));
    b.failNext(new Error("E-CMD-IO: disk"));
    await m.rerender({ selKind: "all", query: "y" });
    await flush();
    expect(m.onFailure).toHaveBeenCalledTimes(1);
    expect(shown(m.container)).toEqual(["q1"]);
    await m.rerender({ selKind: "all", query: "z" });
    await act(async () => b.of("search").at(-1)!.resolve([]));
    expect(m.container.querySelector(".kv-empty-hint")?.textContent).toBe("library:bank.empty");
    await m.unmount();
  });
});
