// @vitest-environment happy-dom
// The review run's keys against a fake back end: Ctrl+Enter approves, D arms and a second D
// discards, S skips, processed items open read-only, and the end of a round offers the skipped
// items again (none left: the notice, and the run ends).
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { mount, textOutsideFormulas } from "../../shared/testing";
import { ToastProvider, ToastStore } from "../../shared/toasts";
import { createCatalogue } from "../../i18n/catalogue";
import type { InboxItem } from "./inboxModel";
import { ReviewRun, ROUND_DONE } from "./ReviewRun";

vi.hoisted(() => Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true }));

vi.mock("../../shared/backend", () => ({ invokeCommand: vi.fn(), captureTelemetry: vi.fn() }));

const tex = (stem: string) => `%%KOVRIN-META v=0.1\n%% id: ${stem}\n%% type: 解答题\n%%END-META\n\\begin{question}\n${stem}\n\\end{question}\n\\begin{solution}\n解\n\\end{solution}\n`;

let serial = 0;
function item(stem: string): InboxItem {
  const n = `r${++serial}`;
  return {
    id: `pending:${n}`,
    origin: "pending",
    status: "ready_to_import",
    candidate: { item_id: n, tex: tex(stem), type: "解答题", subject: "数学", confidence: 0.9, source_type: "text-direct", source_ref: "a.kvq", note: null, lint: [], dup_hint: null, created_at: "", status: "pending" },
    question_id: null,
    job_id: null,
    page_index: null,
    error: null,
    created_at: "",
    updated_at: "",
  };
}

const wait = (ms: number) => act(async () => new Promise((r) => setTimeout(r, ms)));
const press = (key: string, more: KeyboardEventInit = {}) => act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, ...more })));

async function run(items: InboxItem[], inboxAfter: () => string[]) {
  const i18n = await createCatalogue("zh-CN", true);
  const toasts = new ToastStore();
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const back = new FakeBackend(
    {
      inbox_list: () => inboxAfter().map((id) => ({ ...items.find((i) => i.id === id)! })),
      lint_text: () => [],
      import_approve: ({ itemId }) => ({ qid: `q-${itemId}`, file: `items/q-${itemId}.q/source.kvq`, dup_confirmed: false, source_type: "text-direct" }),
      import_discard: () => null,
    },
    { before: (name, args) => void calls.push({ name, args }) },
  );
  const onClose = vi.fn();
  const m = await mount(
    <I18nextProvider i18n={i18n}>
      <ToastProvider store={toasts}>
        <ReviewRun libPath="/lib" items={items} onClose={onClose} invoke={back.invoke} />
      </ToastProvider>
    </I18nextProvider>,
  );
  await wait(0);
  const q = (s: string) => m.container.querySelector(s) as HTMLElement | null;
  const current = () => q(".kv-review-pane")?.dataset.itemId;
  const named = (n: string) => calls.filter((c) => c.name === n);
  return { m, q, current, named, onClose, toasts };
}

describe("the review run", () => {
  it("lists the queue by the candidates' stems, typeset and cut where a reader can stop", async () => {
    const items = [item("已知 $A=\\{1,2\\}$，求 $A$ 的子集"), item(`${"长".repeat(38)} $\\dfrac{1}{2}$`)];
    const r = await run(items, () => items.map((i) => i.id));
    const label = (i: number) => r.q(`.kv-review-queue li[data-id="${items[i].id}"]`)!;
    expect(textOutsideFormulas(label(0))).toBe("已知 ，求  的子集");
    expect(label(0).querySelectorAll(".katex").length).toBe(2);
    expect(textOutsideFormulas(label(1))).toBe(`${"长".repeat(38)}…`);
    await r.m.unmount();
  });

  it("approves, discards on the second D, skips, and ends the round", async () => {
    const items = [item("甲"), item("乙"), item("丙")];
    const r = await run(items, () => [items[2].id]);
    expect(r.q(".kv-review-queue")?.textContent).toContain("审核队列");
    expect(r.current()).toBe(items[0].id);
    await press("Enter", { ctrlKey: true });
    await wait(0);
    expect(r.named("import_approve").map((c) => c.args.itemId)).toEqual([items[0].candidate!.item_id]);
    expect(r.current()).toBe(items[1].id);
    // The first D only arms.
    await press("d");
    expect(r.named("import_discard")).toEqual([]);
    expect(r.q(".kv-review-armed")?.textContent).toBe("再按一次 D 确认丢弃");
    await press("d");
    await wait(0);
    expect(r.named("import_discard").map((c) => c.args.itemId)).toEqual([items[1].candidate!.item_id]);
    expect(r.current()).toBe(items[2].id);
    await press("s");
    await wait(0);
    expect(r.q(".kv-review-done h2")?.textContent).toBe(ROUND_DONE);
    // The processed items stay in the queue with their outcomes.
    expect([...r.m.container.querySelectorAll(".kv-review-queue li[data-outcome]")].map((l) => (l as HTMLElement).dataset.outcome)).toEqual(["approved", "discarded", "skipped"]);
    await r.m.unmount();
  });

  it("a processed item shows read-only and its keys do nothing", async () => {
    const items = [item("甲"), item("乙")];
    const r = await run(items, () => []);
    await press("s");
    await press("ArrowLeft");
    expect(r.current()).toBe(items[0].id);
    expect(r.q(".kv-review-settled")?.textContent).toBe("该项已被处理");
    expect((r.q(".kv-review-approve") as HTMLButtonElement).disabled).toBe(true);
    await press("Enter", { ctrlKey: true });
    await press("d");
    await press("d");
    await wait(0);
    expect(r.named("import_approve")).toEqual([]);
    expect(r.named("import_discard")).toEqual([]);
    await r.m.unmount();
  });

  it("runs the skipped items again, and ends with the notice when none is left", async () => {
    const items = [item("甲"), item("乙")];
    let inbox = [items[0].id, items[1].id];
    const r = await run(items, () => inbox);
    await press("s");
    await press(" ");
    await act(async () => void r.q(".kv-review-restart")!.click());
    await wait(0);
    expect(r.current()).toBe(items[0].id);
    expect(r.q(".kv-review-settled")).toBeNull();
    await press("s");
    await press("s");
    inbox = [];
    await act(async () => void r.q(".kv-review-restart")!.click());
    await wait(0);
    expect(r.toasts.list().map((t) => t.text)).toContain("跳过的项已不存在");
    expect(r.onClose).toHaveBeenCalled();
    await r.m.unmount();
  });

  it("Escape leaves the run", async () => {
    const items = [item("甲")];
    const r = await run(items, () => []);
    const { escapeLayers } = await import("../../shared/escape");
    await act(async () => void escapeLayers.handle({ key: "Escape", repeat: false, isComposing: false, defaultPrevented: false, preventDefault: () => undefined }));
    expect(r.onClose).toHaveBeenCalled();
    await r.m.unmount();
  });
});
