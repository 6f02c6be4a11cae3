// @vitest-environment happy-dom
// The detail over a scripted back end: when the selection moves on before the first record
// arrives, the late reply never replaces the question now selected; a question the library no
// longer holds, or a failed read, leaves the detail usable.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { QuestionRaw } from "../ipc/commands";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { mount } from "../shared/testing";
import type { Basket } from "./basket";
import { Detail } from "./Detail";

const record = (id: string, stem: string) => ({ qid: id, raw: `%%KOVRIN-META v=0.1\n%% id: ${id}\n%%END-META\n\\begin{question}\n${stem}\n\\end{question}\n` });
const basket: Basket = { ids: [], has: () => false, add: () => {}, remove: () => {}, toggle: () => {}, clear: () => {} };
const flush = () => act(async () => await new Promise((r) => setTimeout(r, 0)));

/** The records' reads, each answered when the test resolves or rejects it. */
function scripted() {
  const calls: { args: { ids: string[] }; resolve: (v: QuestionRaw[]) => void; reject: (e: unknown) => void }[] = [];
  const back = new FakeBackend({ get_questions: (args) => new Promise<QuestionRaw[]>((resolve, reject) => calls.push({ args, resolve, reject })) });
  return { calls, invoke: back.invoke };
}

describe("the question detail", () => {
  it("shows the question selected last, whatever order the replies come in", async () => {
    const b = scripted();
    const node = (id: string) => <Detail questionId={id} invoke={b.invoke} revision={0} basket={basket} onClose={() => {}} />;
    const m = await mount(node("q-1"));
    await act(async () => m.root.render(node("q-2")));
    expect(b.calls.map((c) => c.args)).toEqual([{ ids: ["q-1"] }, { ids: ["q-2"] }]);
    await act(async () => b.calls[1]!.resolve([record("q-2", "第二题")]));
    await act(async () => b.calls[0]!.resolve([record("q-1", "第一题")]));
    await flush();
    const detail = m.container.querySelector(".kv-detail")!;
    expect(detail.getAttribute("data-qid")).toBe("q-2");
    expect(detail.textContent).toContain("第二题");
    expect(detail.textContent).not.toContain("第一题");
    await m.unmount();
  });

  it.each([
    ["a question no longer in the library", (c: { resolve: (v: QuestionRaw[]) => void }) => c.resolve([]), ".kv-empty-hint", "q-9"],
    ["a failed read", (c: { reject: (e: unknown) => void }) => c.reject({ code: "E-CMD-IO", detail: "读题失败" }), ".kv-detail-error", "读题失败"],
  ])("%s leaves the actions and says what happened", async (_what, answer, selector, text) => {
    const b = scripted();
    const onClose = vi.fn();
    const m = await mount(<Detail questionId="q-9" invoke={b.invoke} revision={0} basket={basket} onClose={onClose} />);
    await act(async () => answer(b.calls[0]! as never));
    await flush();
    expect(m.container.querySelector(selector)?.textContent).toContain(text);
    (m.container.querySelector(".kv-detail-close") as HTMLButtonElement).click();
    expect(onClose).toHaveBeenCalledOnce();
    await m.unmount();
  });

  it("reads the question again when the data revision rises", async () => {
    const b = scripted();
    const node = (revision: number) => <Detail questionId="q-1" invoke={b.invoke} revision={revision} basket={basket} onClose={() => {}} />;
    const m = await mount(node(0));
    await act(async () => b.calls[0]!.resolve([record("q-1", "旧题干")]));
    await act(async () => m.root.render(node(1)));
    await act(async () => b.calls[1]!.resolve([record("q-1", "新题干")]));
    await flush();
    expect(m.container.textContent).toContain("新题干");
    await m.unmount();
  });
});
