// The folder picker over a fake back end: the folders read with those that hold the question
// ticked, the save of exactly the ticked ones in the tree's order, and a refused save that keeps
// the dialog open with its reason.
import { describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { FolderPickerController, type FolderPickerDeps } from "./folderPicker";

const node = (id: string, children: unknown[] = []) => ({ id, name: `夹${id}`, items: [], children });
const tree = { schema: "0.2", modificationTime: "t", folders: [node("a", [node("a1")]), node("b")] } as never;

function picker(save: () => unknown) {
  const back = new FakeBackend({ folder_tree: () => tree, folders_of_question: () => ["b", 7] as never, folder_set_question_folders: save as never });
  const deps: FolderPickerDeps = { invoke: back.invoke, libPath: "/lib", questionId: "q-1", toast: vi.fn(), t: (k) => k, onSaved: vi.fn(), onClose: vi.fn() };
  return { c: new FolderPickerController(deps), back, deps };
}

describe("the folder picker", () => {
  it("ticks the folders that hold the question and saves exactly the ticked ones, in the tree's order", async () => {
    const p = picker(() => tree);
    await p.c.load();
    expect(p.c.rows().map((r) => [r.node.id, r.depth])).toEqual([["a", 0], ["a1", 1], ["b", 0]]);
    expect([...p.c.state().chosen]).toEqual(["b"]);
    p.c.tick("a1", true);
    p.c.tick("b", false);
    p.c.tick("a", true);
    await p.c.save();
    expect(p.back.callsOf("folder_set_question_folders")).toEqual([{ library: "/lib", qid: "q-1", folderIds: ["a", "a1"] }]);
    expect(p.deps.onSaved).toHaveBeenCalledWith([expect.objectContaining({ id: "a" }), expect.objectContaining({ id: "b" })]);
    expect(p.deps.toast).toHaveBeenCalledWith({ level: "success", text: "library:folderPicker.saveSuccess" });
    expect(p.deps.onClose).toHaveBeenCalled();
  });

  it("a refused save stays open and says why", async () => {
    const p = picker(() => Promise.reject("文件夹索引被占用"));
    await p.c.load();
    await p.c.save();
    expect(p.c.state()).toMatchObject({ error: "文件夹索引被占用", saving: false });
    expect(p.deps.onClose).not.toHaveBeenCalled();
  });

  it("a read that comes back after the dialog went changes nothing", async () => {
    let answer!: (v: unknown) => void;
    const back = new FakeBackend({ folder_tree: () => new Promise((r) => (answer = r)) as never, folders_of_question: () => [] });
    const c = new FolderPickerController({ invoke: back.invoke, libPath: "/lib", questionId: "q-1", toast: vi.fn(), t: (k) => k, onSaved: vi.fn(), onClose: vi.fn() });
    const loading = c.load();
    c.close();
    answer(tree);
    await loading;
    expect(c.state().folders).toBeNull();
  });
});
