// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CommandArgMap, CommandResult, Invoke } from "../../ipc/commands";
import type { FacetsResult, KnowledgePointStat } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { createCatalogue } from "../../i18n/catalogue";
import { AnalysisView } from "./AnalysisView";
import { KnowledgeGraph } from "./KnowledgeGraph";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
afterEach(cleanup);

type Asked = "facets" | "accuracy_distribution" | "knowledge_point_aggregation" | "knowledge_point_trend" | "quality_matrix";

interface Pending<N extends Asked> {
  name: N;
  args: CommandArgMap[N];
  resolve: (v: CommandResult<N>) => void;
  reject: (e: unknown) => void;
}

/** A back end whose replies the test hands out one by one, in any order. */
function scripted() {
  const pending: Pending<Asked>[] = [];
  const ask =
    <N extends Asked>(name: N) =>
    (args: CommandArgMap[N]) =>
      new Promise<CommandResult<N>>((resolve, reject) => {
        pending.push({ name, args, resolve, reject } as unknown as Pending<Asked>);
      });
  const back = new FakeBackend({
    facets: ask("facets"),
    accuracy_distribution: ask("accuracy_distribution"),
    knowledge_point_aggregation: ask("knowledge_point_aggregation"),
    knowledge_point_trend: ask("knowledge_point_trend"),
    quality_matrix: ask("quality_matrix"),
  });
  const take = <N extends Asked>(name: N, chapter?: string | null): Pending<N> => {
    const i = pending.findIndex((p) => p.name === name && (chapter === undefined || (p.args as { chapter?: string | null }).chapter === chapter));
    if (i < 0) throw new Error(`no pending ${name} ${chapter}`);
    return pending.splice(i, 1)[0] as unknown as Pending<N>;
  };
  return { back, invoke: back.invoke, pending, take };
}

const facets = (chapters: FacetsResult["chapters"]): FacetsResult => ({ chapters, tags: [], sources: [], points: [], counts: { all: 3, unchaptered: 0, untagged: 3, trash: 0 } });
const point = (name: string, count: number): KnowledgePointStat => ({ point: name, count, withStats: 0, avgPValue: null, lowConfidence: 0, lastAssessed: null });

async function mount(invoke: Invoke, onFailure = vi.fn()) {
  const i18n = await createCatalogue("zh-CN", true);
  render(
    <I18nextProvider i18n={i18n}>
      <AnalysisView invoke={invoke} subject="数学" trash={["q-x"]} revision={0} onOpenQuestion={() => {}} onFailure={onFailure} />
    </I18nextProvider>,
  );
  return onFailure;
}

const rows = () => [...document.querySelectorAll(".kv-kp-row")].map((r) => (r as HTMLElement).dataset.point);

describe("the analysis view", () => {
  it("applies only the latest reply of a tab, and keeps the last figures when one fails", async () => {
    const s = scripted();
    const onFailure = await mount(s.invoke);
    await act(async () => s.take("facets").resolve(facets([{ path: "函数", count: 2 }, { path: "几何", count: 1 }])));
    expect(s.back.calls).toContainEqual(["facets", { subject: "数学", excludeIds: ["q-x"] }]);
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
    await act(async () => s.take("facets").resolve(facets([{ path: "函数", count: 2 }])));
    fireEvent.click(screen.getByRole("tab", { name: "趋势" }));
    fireEvent.change(document.querySelector(".kv-analysis-chapter select")!, { target: { value: "函数" } });
    fireEvent.click(screen.getByRole("tab", { name: "正确率" }));
    const asked = s.back.callsOf("accuracy_distribution");
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.every((a) => a?.chapter === null && a?.subject === "数学")).toBe(true);
    const trend = s.back.callsOf("knowledge_point_trend").map((args) => args.chapter);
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
