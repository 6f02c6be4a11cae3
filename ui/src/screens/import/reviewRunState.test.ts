import { describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import enImport from "../../i18n/locales/en/import";
import zhImport from "../../i18n/locales/zh-CN/import";
import { currentId, outcomeCounts, ReviewRunController, runKeyAction, runReducer, startRun, type RunEvent, type RunKey, type RunState } from "./reviewRunState";

const play = (ids: string[], events: RunEvent[]): RunState => events.reduce(runReducer, startRun(ids));
const settle = (id: string, outcome: "approved" | "discarded" | "skipped" | "resplit" = "approved"): RunEvent => ({ type: "settle", id, outcome });
const key = (k: string, more: Partial<RunKey> = {}): RunKey => ({ key: k, ctrlKey: false, metaKey: false, repeat: false, typing: false, ...more });

describe("review run progress", () => {
  it.each<[string, string[], RunEvent[], { current: string | undefined; phase: RunState["phase"]; armed?: boolean }]>([
    ["starts on the first item", ["a", "b", "c"], [], { current: "a", phase: "reviewing" }],
    ["an empty queue is done at once", [], [], { current: undefined, phase: "roundDone" }],
    ["settling the current item moves on", ["a", "b", "c"], [settle("a")], { current: "b", phase: "reviewing" }],
    ["skipping counts as processed", ["a", "b"], [settle("a", "skipped"), settle("b", "skipped")], { current: undefined, phase: "roundDone" }],
    ["after the last open item the round is done", ["a", "b"], [settle("a"), settle("b", "discarded")], { current: undefined, phase: "roundDone" }],
    ["a late reply for another item does not move", ["a", "b", "c"], [{ type: "move", delta: 1 }, settle("a")], { current: "b", phase: "reviewing" }],
    ["settling the last one goes back to the first open one", ["a", "b", "c"], [{ type: "move", delta: 1 }, { type: "move", delta: 1 }, settle("c")], { current: "a", phase: "reviewing" }],
    ["moving skips nothing, settled items stay visible", ["a", "b", "c"], [settle("a"), { type: "move", delta: -1 }], { current: "a", phase: "reviewing" }],
    ["moving stops at the ends", ["a", "b"], [{ type: "move", delta: -1 }, { type: "move", delta: 1 }, { type: "move", delta: 1 }], { current: "b", phase: "reviewing" }],
    ["a second settle of one item changes nothing", ["a", "b", "c"], [settle("a"), { type: "move", delta: -1 }, settle("a", "discarded")], { current: "a", phase: "reviewing" }],
    ["an id outside the queue changes nothing", ["a", "b"], [settle("x")], { current: "a", phase: "reviewing" }],
    ["arming discard", ["a", "b"], [{ type: "armDiscard" }], { current: "a", phase: "reviewing", armed: true }],
    ["moving disarms", ["a", "b"], [{ type: "armDiscard" }, { type: "move", delta: 1 }], { current: "b", phase: "reviewing", armed: false }],
    ["a settled item cannot be armed", ["a", "b"], [settle("a"), { type: "move", delta: -1 }, { type: "armDiscard" }], { current: "a", phase: "reviewing", armed: false }],
    ["settling disarms", ["a", "b"], [{ type: "armDiscard" }, settle("a", "discarded")], { current: "b", phase: "reviewing", armed: false }],
    ["selecting from the queue", ["a", "b", "c"], [{ type: "select", id: "c" }], { current: "c", phase: "reviewing" }],
    ["leaving ends the run", ["a"], [{ type: "leave" }], { current: undefined, phase: "ended" }],
    ["nothing happens after the end", ["a", "b"], [{ type: "leave" }, { type: "move", delta: 1 }], { current: undefined, phase: "ended" }],
  ])("%s", (_name, ids, events, want) => {
    const s = play(ids, events);
    expect(currentId(s)).toBe(want.current);
    expect(s.phase).toBe(want.phase);
    if (want.armed !== undefined) expect(s.discardArmed).toBe(want.armed);
  });

  it("counts the outcomes of the round", () => {
    const s = play(["a", "b", "c", "d"], [settle("a"), settle("b", "discarded"), settle("c", "skipped"), settle("d", "resplit")]);
    expect(outcomeCounts(s)).toEqual({ approved: 1, discarded: 1, skipped: 1, resplit: 1 });
    expect(s.phase).toBe("roundDone");
  });

  it("runs the skipped items still in the inbox again, in their order", () => {
    const done = play(["a", "b", "c", "d"], [settle("a", "skipped"), settle("b"), settle("c", "skipped"), settle("d", "skipped")]);
    const again = runReducer(done, { type: "restartSkipped", present: new Set(["d", "a", "b"]) });
    expect(again.queue).toEqual(["a", "d"]);
    expect(again.outcomes).toEqual({});
    expect(currentId(again)).toBe("a");
    expect(again.notice).toBeNull();
  });

  it("ends with a notice when none of the skipped items is left", () => {
    const done = play(["a", "b"], [settle("a", "skipped"), settle("b")]);
    const again = runReducer(done, { type: "restartSkipped", present: new Set(["b"]) });
    expect(again.phase).toBe("ended");
    expect(again.notice).toBe("restartSkippedGone");
  });

  it("restarting is only offered at the end of a round", () => {
    const s = play(["a", "b"], [settle("a", "skipped")]);
    expect(runReducer(s, { type: "restartSkipped", present: new Set(["a", "b"]) })).toBe(s);
  });
});

describe("review run keys", () => {
  const open = startRun(["a", "b"]);
  const armed = runReducer(open, { type: "armDiscard" });
  const onSettled = play(["a", "b"], [settle("a"), { type: "move", delta: -1 }]);
  const done = play(["a"], [settle("a")]);
  it.each<[string, RunKey, RunState, ReturnType<typeof runKeyAction>]>([
    ["Ctrl+Enter approves", key("Enter", { ctrlKey: true }), open, "approve"],
    ["Cmd+Enter approves", key("Enter", { metaKey: true }), open, "approve"],
    ["Ctrl+Enter approves while typing", key("Enter", { ctrlKey: true, typing: true }), open, "approve"],
    ["Enter alone does nothing", key("Enter"), open, null],
    ["D arms the discard", key("d"), open, "armDiscard"],
    ["a second D discards", key("D"), armed, "discard"],
    ["a held D does not discard", key("d", { repeat: true }), armed, null],
    ["D while typing is a letter", key("d", { typing: true }), open, null],
    ["Ctrl+D is not discard", key("d", { ctrlKey: true }), open, null],
    ["S skips", key("s"), open, "skip"],
    ["space skips", key(" "), open, "skip"],
    ["space while typing is a space", key(" ", { typing: true }), open, null],
    ["left moves back", key("ArrowLeft"), open, "prev"],
    ["right moves on", key("ArrowRight"), open, "next"],
    ["arrows while typing move the caret", key("ArrowRight", { typing: true }), open, null],
    ["Escape leaves", key("Escape"), open, "leave"],
    ["Escape leaves while typing", key("Escape", { typing: true }), open, "leave"],
    ["a processed item is read-only: no approval", key("Enter", { ctrlKey: true }), onSettled, null],
    ["a processed item is read-only: no discard", key("d"), onSettled, null],
    ["a processed item is read-only: no skip", key("s"), onSettled, null],
    ["a processed item can be left by arrow", key("ArrowRight"), onSettled, "next"],
    ["at the round's end only Escape counts", key("s"), done, null],
    ["at the round's end Escape leaves", key("Escape"), done, "leave"],
    ["other letters do nothing", key("a"), open, null],
  ])("%s", (_name, k, s, want) => {
    expect(runKeyAction(k, s)).toBe(want);
  });

  // The hint under the pane names each key with what it does: every key it names must do that
  // in the run.
  const hintKeys: Record<string, RunKey[]> = {
    "Ctrl+Enter": [key("Enter", { ctrlKey: true })],
    S: [key("s")],
    D: [key("d")],
    "←/→": [key("ArrowLeft"), key("ArrowRight")],
  };
  const hintActions = ["approve", "skip", "armDiscard", "prev"];
  it.each([
    ["zh-CN", zhImport.reviewRun.shortcutHint],
    ["en", enImport.reviewRun.shortcutHint],
  ])("the %s hint names the keys the run answers", (_locale, hint) => {
    const named = hint.split(" · ").map((part) => part.slice(0, part.indexOf(" ")));
    expect(named).toEqual(Object.keys(hintKeys));
    named.forEach((name, i) => {
      expect(runKeyAction(hintKeys[name][0], open)).toBe(hintActions[i]);
      for (const k of hintKeys[name]) expect(runKeyAction(k, open)).not.toBeNull();
    });
  });
});

describe("the run's controller", () => {
  const t = (k: string, v?: Record<string, unknown>) => (v ? `${k} ${JSON.stringify(v)}` : k);

  it("begins with the item asked for, and runs again only the skipped items the inbox still holds", async () => {
    const back = new FakeBackend({ inbox_list: () => [{ id: "b" }, { id: "c" }] as never });
    const run = new ReviewRunController({ invoke: back.invoke, libPath: "/lib", toast: vi.fn(), t }, ["a", "b", "c"], "b");
    expect(currentId(run.state().run)).toBe("b");
    for (const id of ["b", "c", "a"]) run.dispatch(settle(id, id === "b" ? "approved" : "skipped"));
    expect(run.state().run.phase).toBe("roundDone");
    const restarting = run.restartSkipped();
    expect(run.state().restarting).toBe(true);
    await restarting;
    expect(back.callsOf("inbox_list")).toEqual([{ libPath: "/lib" }]);
    expect(run.state()).toMatchObject({ restarting: false, run: { phase: "reviewing", queue: ["c"] } });
  });

  it("an unreadable inbox is told and the round stays done", async () => {
    const toast = vi.fn();
    const back = new FakeBackend({ inbox_list: () => Promise.reject("题库已关闭") });
    const run = new ReviewRunController({ invoke: back.invoke, libPath: "/lib", toast, t }, ["a"]);
    run.dispatch(settle("a", "skipped"));
    await run.restartSkipped();
    expect(toast).toHaveBeenCalledWith({ level: "error", text: 'import:inbox.loadFailed {"error":"题库已关闭"}' });
    expect(run.state()).toMatchObject({ restarting: false, run: { phase: "roundDone" } });
  });
});
