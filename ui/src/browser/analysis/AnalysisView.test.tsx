// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import { looseInvoke } from "../../ipc/testing/fakeInvoke";
import { createCatalogue } from "../../i18n/catalogue";
import { AnalysisView } from "./AnalysisView";
import { KnowledgeGraph } from "./KnowledgeGraph";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
afterEach(cleanup);

/** An invoke whose replies the test hands out one by one, in any order. */
function scripted() {
  const pending: { name: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const invoke = vi.fn(
    (name: string, args: Record<string, unknown> = {}) =>
      new Promise<unknown>((resolve, reject) => {
        pending.push({ name, args, resolve, reject });
      }),
  );
  const take = (name: string, chapter?: string | null) => {
    const i = pending.findIndex((p) => p.name === name && (chapter === undefined || p.args.chapter === chapter));
    if (i < 0) throw new Error(`no pending ${name} ${chapter}`);
    return pending.splice(i, 1)[0];
  };
  return { invoke, pending, take };
}

const point = (name: string, count: number) => ({ point: name, count, withStats: 0, avgPValue: null, lowConfidence: 0, lastAssessed: null });

async function mount(invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>, onFailure = vi.fn()) {
  const i18n = await createCatalogue("zh-CN", true);
  render(
    <I18nextProvider i18n={i18n}>
      <AnalysisView invoke={looseInvoke(invoke)} subject="数学" trash={["q-x"]} revision={0} onOpenQuestion={() => {}} onFailure={onFailure} />
    </I18nextProvider>,
  );
  return onFailure;
}

const rows = () => [...document.querySelectorAll(".kv-kp-row")].map((r) => (r as HTMLElement).dataset.point);

describe("the analysis view", () => {
  it("applies only the latest reply of a tab, and keeps the last figures when one fails", async () => {
    const s = scripted();
    const onFailure = await mount(s.invoke);
    await act(async () => s.take("facets").resolve({ chapters: [{ path: "函数", count: 2 }, { path: "几何", count: 1 }], tags: [], sources: [], points: [], counts: {} }));
    expect(s.invoke).toHaveBeenCalledWith("facets", { subject: "数学", excludeIds: ["q-x"] });
    fireEvent.click(screen.getByRole("tab", { name: "知识点" }));
    await act(async () => s.take("knowledge_point_aggregation", null).resolve([point("全部", 3)]));
    expect(rows()).toEqual(["全部"]);

    const select = document.querySelector(".kv-analysis-chapter select") as HTMLSelectElement;
    fireEvent.change(select, { target: { value: "函数" } });
    fireEvent.change(select, { target: { value: "几何" } });
    // The later chapter answers first; the earlier one's late reply is dropped.
    await act(async () => s.take("knowledge_point_aggregation", "几何").resolve([point("几何点", 1)]));
    await act(async () => s.take("knowledge_point_aggregation", "函数").resolve([point("函数点", 2)]));
    expect(rows()).toEqual(["几何点"]);

    fireEvent.change(select, { target: { value: "" } });
    await act(async () => s.take("knowledge_point_aggregation", null).reject("E-CMD-IO 题库尚未加载"));
    expect(rows()).toEqual(["几何点"]);
    expect(onFailure).toHaveBeenCalledWith("E-CMD-IO 题库尚未加载");
  });

  it("asks the accuracy bands without the chapter, whatever is chosen", async () => {
    const s = scripted();
    await mount(s.invoke);
    await act(async () => s.take("facets").resolve({ chapters: [{ path: "函数", count: 2 }] }));
    fireEvent.click(screen.getByRole("tab", { name: "趋势" }));
    fireEvent.change(document.querySelector(".kv-analysis-chapter select")!, { target: { value: "函数" } });
    fireEvent.click(screen.getByRole("tab", { name: "正确率" }));
    const asked = s.invoke.mock.calls.filter(([name]) => name === "accuracy_distribution").map(([, args]) => args);
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.every((a) => a?.chapter === null && a?.subject === "数学")).toBe(true);
    const trend = s.invoke.mock.calls.filter(([name]) => name === "knowledge_point_trend").map(([, args]) => args?.chapter);
    expect(trend).toEqual([null, "函数"]);
    expect(document.querySelector(".kv-analysis-chapter")).toBeNull();
  });
});

describe("the knowledge graph", () => {
  it("draws only the first nodes of a large tree and says so", async () => {
    const i18n = await createCatalogue("zh-CN", true);
    const chapters = Array.from({ length: 260 }, (_, i) => ({ name: `章${String(i).padStart(3, "0")}`, count: 1 }));
    render(
      <I18nextProvider i18n={i18n}>
        <KnowledgeGraph chapters={chapters} />
      </I18nextProvider>,
    );
    expect(document.querySelectorAll(".kv-graph-node")).toHaveLength(200);
    expect(document.querySelector(".kv-graph-truncated")?.textContent).toBe("仅显示前 200 个知识点（共 260 个）");
  });

  it("says when there is no chapter", async () => {
    const i18n = await createCatalogue("zh-CN", true);
    render(
      <I18nextProvider i18n={i18n}>
        <KnowledgeGraph chapters={[]} />
      </I18nextProvider>,
    );
    expect(screen.getByText("暂无知识点")).toBeTruthy();
  });
});
