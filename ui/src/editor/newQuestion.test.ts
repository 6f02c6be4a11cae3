import { describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { candidateQuestion } from "../ipc/testing/records";
import { NewQuestionController, stagedIds } from "./newQuestion";

const ioError = (detail: string) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail, context: null });

function make(staging: string[], approval: () => Promise<void> | void = () => undefined) {
  const back = new FakeBackend({
    import_stage_text: () => staging.map((item_id) => candidateQuestion({ item_id })),
    import_update_pending: ({ itemId, tex }) => candidateQuestion({ item_id: itemId, tex }),
    import_discard: () => null,
    import_approve: async ({ itemId }) => {
      await approval();
      return { qid: `q-${itemId}`, file: `items/q-${itemId}.q/source.kvq`, dup_confirmed: false, source_type: "text-direct" };
    },
  });
  const onCreated = vi.fn();
  const onClose = vi.fn();
  const c = new NewQuestionController({ invoke: back.invoke, libPath: "/lib", t: (k) => k, onCreated, onClose });
  return { c, back, onCreated, onClose };
}

describe("NewQuestionController", () => {
  it("stages the text, approves it and hands on the new id", async () => {
    const h = make(["c1"]);
    await h.c.save("题");
    expect(h.back.names()).toEqual(["import_stage_text", "import_approve"]);
    expect(h.back.callsOf("import_stage_text")).toEqual([{ libPath: "/lib", fileName: "new-question.tex", content: "题", intent: "manual_save" }]);
    expect(h.onCreated).toHaveBeenCalledWith("q-c1");
    expect(h.onClose).toHaveBeenCalledTimes(1);
    expect(h.c.state()).toEqual({ staged: [], busy: false, error: null });
  });

  it("a text of two questions is refused; the next save keeps the first candidate, discards the other and updates it", async () => {
    const h = make(["c1", "c2"]);
    await h.c.save("两题");
    expect(h.c.state()).toEqual({ staged: ["c1", "c2"], busy: false, error: "editor:createQuestion.singleQuestionRequired" });
    expect(h.back.names()).toEqual(["import_stage_text"]);
    await h.c.save("一题");
    expect(h.back.calls.slice(1)).toEqual([
      ["import_discard", { libPath: "/lib", itemId: "c2" }],
      ["import_update_pending", { libPath: "/lib", itemId: "c1", tex: "一题" }],
      ["import_approve", { libPath: "/lib", itemId: "c1", reassignId: false, markReview: false }],
    ]);
    expect(h.onCreated).toHaveBeenCalledWith("q-c1");
  });

  it("after a failed approval, cancelling discards the staged candidate and closes", async () => {
    const h = make(["c1"], () => Promise.reject(ioError("题库被占用")));
    await h.c.save("题");
    expect(h.c.state()).toEqual({ staged: ["c1"], busy: false, error: "题库被占用" });
    expect(h.onClose).not.toHaveBeenCalled();
    await h.c.cancel();
    expect(h.back.callsOf("import_discard")).toEqual([{ libPath: "/lib", itemId: "c1" }]);
    expect(h.c.state().staged).toEqual([]);
    expect(h.onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    [[{ item_id: "a" }, { item_id: "b" }], ["a", "b"]],
    [{ candidates: [{ item_id: "a" }, { nope: 1 }] }, ["a"]],
    [null, []],
  ])("the staged ids of %j are %j", (reply, ids) => {
    expect(stagedIds(reply)).toEqual(ids);
  });
});
