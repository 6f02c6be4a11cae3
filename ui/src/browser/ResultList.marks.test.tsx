// @vitest-environment happy-dom
// The list's benchmark marks go through the bound of ./marks: none is made beside it.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { QuestionRaw } from "../ipc/commands";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { mount } from "../shared/testing";
import { MARK_DATA, MARK_RENDERED, ResultList } from "./ResultList";

const marked = vi.hoisted(() => [] as string[]);
vi.mock("./marks", () => ({ boundedMark: (name: string) => void marked.push(name) }));

describe("the result list's marks", () => {
  it("every render and every arrival is marked through the bound", async () => {
    performance.clearMarks();
    const searches: ((ids: string[]) => void)[] = [];
    const reads: { ids: string[]; resolve: (v: QuestionRaw[]) => void }[] = [];
    const back = new FakeBackend({
      search: () => new Promise<string[]>((resolve) => searches.push(resolve)),
      get_questions: ({ ids }) => new Promise<QuestionRaw[]>((resolve) => reads.push({ ids, resolve })),
    });
    const node = (view: "list" | "card") => (
      <ResultList invoke={back.invoke} query={{ selKind: "all" }} epoch="/a" revision={0} view={view} selected={null} onSelect={() => undefined} onFailure={() => undefined} />
    );
    const m = await mount(node("list"));
    await act(async () => searches[0]!(["q1", "q2"]));
    await act(async () =>
      reads.forEach((c) => c.resolve(c.ids.map((qid) => ({ qid, raw: `%%KOVRIN-META v=0.1\n%% id: ${qid}\n%%END-META\n\\begin{question}\n题\n\\end{question}\n` })))),
    );
    for (const view of ["card", "list", "card"] as const) await act(async () => m.root.render(node(view)));
    await m.unmount();
    expect(marked.filter((n) => n === MARK_RENDERED).length).toBeGreaterThanOrEqual(4);
    expect(marked).toContain(MARK_DATA);
    expect(performance.getEntriesByName(MARK_RENDERED, "mark")).toHaveLength(0);
    expect(performance.getEntriesByName(MARK_DATA, "mark")).toHaveLength(0);
  });
});
