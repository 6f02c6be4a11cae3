// The browser panes' reads over a fake back end: the detail keeps the question shown while it is
// read again and drops a reply for a question no longer shown; the stems are read once each, and
// a failed read is told and still ends the read.
import { describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { DetailController, StemsController } from "./questionReads";

const raw = (id: string, stem: string) => `%%KOVRIN-META v=0.1\n%% id: ${id}\n%% type: 解答题\n%%END-META\n\\begin{question}\n${stem}\n\\end{question}\n`;

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("the detail's read", () => {
  it("keeps the question while it is read again, and only the newest question's reply counts", async () => {
    const answers: ReturnType<typeof deferred<{ qid: string; raw: string }[]>>[] = [];
    const back = new FakeBackend({
      get_questions: () => {
        const d = deferred<{ qid: string; raw: string }[]>();
        answers.push(d);
        return d.promise;
      },
    });
    const c = new DetailController({ invoke: back.invoke });
    const first = c.load("q-1");
    answers[0].resolve([{ qid: "q-1", raw: raw("q-1", "甲") }]);
    await first;
    expect(c.state().loaded).toMatchObject({ kind: "question", question: { id: "q-1", stem: "甲" } });
    // Read again after a save: still shown meanwhile.
    const again = c.load("q-1");
    expect(c.state().loaded.kind).toBe("question");
    const other = c.load("q-2");
    expect(c.state().loaded.kind).toBe("loading");
    answers[2].resolve([]);
    answers[1].resolve([{ qid: "q-1", raw: raw("q-1", "甲改") }]);
    await Promise.all([again, other]);
    expect(c.state().loaded).toEqual({ kind: "missing" });
  });

  it("says why a question cannot be read", async () => {
    const c = new DetailController({ invoke: new FakeBackend({ get_questions: () => Promise.reject("索引损坏") }).invoke });
    await c.load("q-1");
    expect(c.state().loaded).toEqual({ kind: "failed", detail: "索引损坏" });
  });
});

describe("the stems' read", () => {
  it("reads only the questions not read yet, and a failure is told and ends the read", async () => {
    let fail = false;
    const back = new FakeBackend({ get_questions: ({ ids }) => (fail ? Promise.reject("忙") : ids.map((qid) => ({ qid, raw: raw(qid, `题${qid}`) }))) });
    const onFailure = vi.fn();
    const c = new StemsController({ invoke: back.invoke, onFailure });
    await c.load(["a", "b"]);
    await c.load(["b", "c"]);
    expect(back.callsOf("get_questions")).toEqual([{ ids: ["a", "b"] }, { ids: ["c"] }]);
    expect([...c.state().items.keys()]).toEqual(["a", "b", "c"]);
    fail = true;
    await c.load(["d"]);
    expect(onFailure).toHaveBeenCalledWith("忙");
    expect(c.state().settled).toBe(true);
    expect(c.state().items.has("d")).toBe(false);
  });
});
