import { describe, expect, it, vi } from "vitest";
import { isRichBlockEnvironment, renderRichBlock, RenderSlots, viewOfRenderFailure, type RichBlockDeps } from "./renderQueue";
import { FakeShell, settle } from "./testing/fakeShell";

/** Starts `n` acquisitions and says how many hold a slot. */
async function holding(slots: RenderSlots, n: number) {
  const releases: (() => void)[] = [];
  for (let i = 0; i < n; i++) void slots.acquire().then((r) => releases.push(r));
  await settle(10);
  return releases;
}

describe("render concurrency limit", () => {
  it.each<[string, () => Promise<unknown>, number]>([
    ["0", async () => 0, 3],
    ["0.5", async () => 0.5, 3],
    ["2.5", async () => 2.5, 3],
    ["-4", async () => -4, 3],
    ['"8"', async () => "8", 3],
    ["null", async () => null, 3],
    ["a failure", async () => Promise.reject("E-CMD-IO"), 3],
    ["1", async () => 1, 1],
    ["8", async () => 8, 8],
  ])("answer %s → %i renders at once", async (_label, ask, limit) => {
    const slots = new RenderSlots(ask);
    const releases = await holding(slots, 12);
    expect(releases).toHaveLength(limit);
    expect(slots.stats()).toEqual({ running: limit, waiting: 12 - limit });
  });

  it("asks once after an answer, and again after a failure", async () => {
    let n = 0;
    const ask = vi.fn(async () => {
      n++;
      if (n === 1) throw "E-CMD-IO";
      return 2;
    });
    const slots = new RenderSlots(ask);
    (await slots.acquire())();
    expect(ask).toHaveBeenCalledTimes(1);
    (await slots.acquire())();
    (await slots.acquire())();
    expect(ask).toHaveBeenCalledTimes(2);
    expect(await holding(slots, 5)).toHaveLength(2);
  });

  it("requests made while the limit is being asked share one question", async () => {
    const ask = vi.fn(async () => 3);
    const slots = new RenderSlots(ask);
    await holding(slots, 3);
    expect(ask).toHaveBeenCalledTimes(1);
  });

  it("hands freed slots to waiters oldest first; an abandoned waiter gives up its turn", async () => {
    const slots = new RenderSlots(async () => 1);
    const first = await slots.acquire();
    const order: string[] = [];
    const abort = new AbortController();
    const b = slots.acquire(abort.signal).then(
      (r) => (order.push("b"), r),
      () => order.push("b abandoned"),
    );
    const c = slots.acquire().then((r) => (order.push("c"), r));
    const d = slots.acquire().then((r) => (order.push("d"), r));
    await settle();
    abort.abort("screen left");
    await settle();
    first();
    first(); // a second release frees nothing more
    const rc = await c;
    expect(order).toEqual(["b abandoned", "c"]);
    expect(slots.stats()).toEqual({ running: 1, waiting: 1 });
    rc();
    (await d)();
    await b;
    expect(order).toEqual(["b abandoned", "c", "d"]);
    expect(slots.stats()).toEqual({ running: 0, waiting: 0 });
  });
});

describe("rich-block rendering", () => {
  function deps(render: RichBlockDeps["render"], shell = new FakeShell()): RichBlockDeps {
    return { shell: () => shell, slots: new RenderSlots(async () => 3), render };
  }

  it("shows the reply's PNG through its asset URL and frees the slot", async () => {
    const d = deps(async (a) => ({ pngPath: `${a.cacheDir}/f.png`, warm: false }));
    await expect(renderRichBlock("\\begin{tikzpicture}\\end{tikzpicture}", { templateDir: "/t", cacheDir: "/c" }, undefined, d)).resolves.toEqual({
      kind: "image",
      url: "asset://localhost/%2Fc%2Ff.png",
    });
    expect(d.slots.stats().running).toBe(0);
  });

  it("a request abandoned while rendering frees its slot for the next one at once", async () => {
    const pending: (() => void)[] = [];
    const d: RichBlockDeps = {
      shell: () => new FakeShell(),
      slots: new RenderSlots(async () => 1),
      render: () => new Promise((resolve) => pending.push(() => resolve({ pngPath: "/c/x.png", warm: false }))),
    };
    const abort = new AbortController();
    void renderRichBlock("a", { cacheDir: "/c" }, abort.signal, d);
    void renderRichBlock("b", { cacheDir: "/c" }, undefined, d);
    await settle(10);
    expect(pending).toHaveLength(1);
    abort.abort();
    await settle(10);
    expect(pending).toHaveLength(2);
    pending[0]();
    await settle(10);
    expect(d.slots.stats()).toEqual({ running: 1, waiting: 0 });
  });

  it("asks nothing without a cache folder or outside the shell", async () => {
    const render = vi.fn(async () => ({ pngPath: "/x.png", warm: false }));
    const outside = new FakeShell();
    outside.present = false;
    await expect(renderRichBlock("x", { templateDir: "/t", cacheDir: null }, undefined, deps(render))).resolves.toEqual({ kind: "fallback" });
    await expect(renderRichBlock("x", { templateDir: "/t", cacheDir: "/c" }, undefined, deps(render, outside))).resolves.toEqual({ kind: "fallback" });
    expect(render).not.toHaveBeenCalled();
  });

  it.each([
    [{ kind: "command", code: "E-CMD-MOBILE-UNSUPPORTED", messageKey: "k" }, { kind: "unsupported" }],
    [{ kind: "command", code: "E-CMD-RENDER-SANDBOX-UNAVAILABLE", messageKey: "k" }, { kind: "isolationUnavailable" }],
    [{ kind: "backgroundTask", code: "E-BG-RENDER", messageKey: "k" }, { kind: "fallback" }],
    ["富块渲染并发闸等待超时", { kind: "fallback" }],
    [
      {
        kind: "command",
        code: "E-CMD-RENDER-FAILED",
        messageKey: "k",
        context: {
          diagnostics: [
            { line: 3, message: "! Undefined control sequence." },
            { line: 0, message: "! LaTeX Error: File `foo.sty' not found." },
            { line: -1, message: "something else" },
          ],
        },
      },
      {
        kind: "failed",
        diagnostics: [
          { line: 3, message: "! Undefined control sequence.", fileLevel: false, hintKey: "editor:richBlock.hintUndefinedControlSequence" },
          { line: 0, message: "! LaTeX Error: File `foo.sty' not found.", fileLevel: true, hintKey: "editor:richBlock.hintFileNotFound" },
          { line: -1, message: "something else", fileLevel: true, hintKey: undefined },
        ],
      },
    ],
  ])("failure %j shows %j", (error, view) => {
    expect(viewOfRenderFailure(error)).toEqual(view);
  });

  it.each([
    ["tikzpicture", true],
    ["tabularx*", true],
    ["kvqtypst", true],
    ["minipage*", true],
    ["figure", false],
    ["tabularxx", false],
  ])("%s is a rich block: %s", (name, yes) => {
    expect(isRichBlockEnvironment(name)).toBe(yes);
  });
});
