import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AUTOSAVE_MS, PendingSaver } from "./pendingSave";

// A save whose replies the test gives one by one.
function deferredSaves() {
  const calls: { text: string; resolve: () => void; reject: (e: unknown) => void }[] = [];
  let running = 0;
  let most = 0;
  const save = (text: string) =>
    new Promise<void>((resolve, reject) => {
      running += 1;
      most = Math.max(most, running);
      const done = () => (running -= 1);
      calls.push({ text, resolve: () => (done(), resolve()), reject: (e) => (done(), reject(e)) });
    });
  return { calls, save, most: () => most };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("pending saves", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("saves 400 ms after the last edit, not before", async () => {
    const s = deferredSaves();
    const saver = new PendingSaver(s.save, () => undefined);
    saver.edit("a");
    await vi.advanceTimersByTimeAsync(300);
    saver.edit("ab");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS - 1);
    expect(s.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.calls.map((c) => c.text)).toEqual(["ab"]);
    expect(saver.dirty).toBe(false);
  });

  it("chains the saves: the second starts when the first has answered", async () => {
    const s = deferredSaves();
    const saver = new PendingSaver(s.save, () => undefined);
    saver.edit("one");
    vi.advanceTimersByTime(AUTOSAVE_MS);
    saver.edit("two");
    vi.advanceTimersByTime(AUTOSAVE_MS);
    await vi.runAllTimersAsync();
    expect(s.calls.map((c) => c.text)).toEqual(["one"]);
    s.calls[0].resolve();
    await vi.runAllTimersAsync();
    expect(s.calls.map((c) => c.text)).toEqual(["one", "two"]);
    expect(s.most()).toBe(1);
  });

  it("a flush saves the waiting text at once and waits for it", async () => {
    const s = deferredSaves();
    const saver = new PendingSaver(s.save, () => undefined);
    saver.edit("edited");
    let flushed: boolean | undefined;
    void saver.flush().then((ok) => (flushed = ok));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.calls.map((c) => c.text)).toEqual(["edited"]);
    expect(flushed).toBeUndefined();
    s.calls[0].resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(flushed).toBe(true);
    // The timer of the flushed edit does not save it a second time.
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS * 2);
    expect(s.calls).toHaveLength(1);
  });

  it("a failed save is reported and makes the flush say so; a later success clears it", async () => {
    const s = deferredSaves();
    const errors: unknown[] = [];
    const saver = new PendingSaver(s.save, (e) => errors.push(e));
    saver.edit("x");
    const first = saver.flush();
    await vi.advanceTimersByTimeAsync(0);
    s.calls[0].reject("磁盘已满");
    expect(await first).toBe(false);
    expect(errors).toEqual(["磁盘已满"]);
    saver.edit("xy");
    const second = saver.flush();
    await vi.advanceTimersByTimeAsync(0);
    s.calls[1].resolve();
    expect(await second).toBe(true);
  });

  it("closing drops the waiting save", async () => {
    const s = deferredSaves();
    const saver = new PendingSaver(s.save, () => undefined);
    saver.edit("late");
    saver.close();
    saver.edit("later");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS * 2);
    expect(s.calls).toEqual([]);
    expect(await saver.flush()).toBe(true);
  });

  it("a flush with nothing waiting answers at once", async () => {
    vi.useRealTimers();
    const s = deferredSaves();
    const saver = new PendingSaver(s.save, () => undefined);
    expect(await saver.flush()).toBe(true);
    await settle();
    expect(s.calls).toEqual([]);
  });
});
