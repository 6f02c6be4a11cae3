// The side pane's rows over a fake back end: only the newest read counts, rows read for one
// library are not shown for another, and a failed read keeps what was read before.
import { describe, expect, it } from "vitest";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import type { InboxItem } from "./inboxModel";
import { InboxRowsController } from "./inboxSidePaneController";

const rowsOf = (...ids: string[]) => ids.map((id) => ({ id }) as InboxItem);

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

describe("the side pane's rows", () => {
  it("keeps the newest read, and shows a library's rows only for that library", async () => {
    const answers = [deferred<InboxItem[]>(), deferred<InboxItem[]>()];
    let n = 0;
    const back = new FakeBackend({ inbox_list: () => answers[n++].promise as never });
    const rows = new InboxRowsController({ invoke: back.invoke, libPath: "/a" });
    expect(rows.list()).toBeNull();
    const first = rows.load();
    rows.bind({ invoke: back.invoke, libPath: "/b" });
    const second = rows.load();
    answers[1].resolve(rowsOf("b1"));
    answers[0].resolve(rowsOf("a1"));
    await Promise.all([first, second]);
    expect(back.callsOf("inbox_list")).toEqual([{ libPath: "/a" }, { libPath: "/b" }]);
    expect(rows.list()?.map((r) => r.id)).toEqual(["b1"]);
    rows.bind({ invoke: back.invoke, libPath: "/a" });
    expect(rows.list()).toBeNull();
  });

  it("a failed read keeps the rows read before", async () => {
    let fail = false;
    const back = new FakeBackend({ inbox_list: () => (fail ? Promise.reject("忙") : (rowsOf("x") as never)) });
    const rows = new InboxRowsController({ invoke: back.invoke, libPath: "/a" });
    await rows.load();
    fail = true;
    await rows.load();
    expect(rows.list()?.map((r) => r.id)).toEqual(["x"]);
  });
});
