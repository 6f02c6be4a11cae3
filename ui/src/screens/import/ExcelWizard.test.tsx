// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it } from "vitest";
import type { CandidateQuestion, ImportExcelPreview } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { candidateQuestion } from "../../ipc/testing/records";
import { ToastArea, ToastProvider, ToastStore } from "../../shared/toasts";
import { createCatalogue } from "../../i18n/catalogue";
import { aiRouteCount, checkMapping, ExcelWizard, initialRoles, sheetsOf, type ExcelRole } from "./ExcelWizard";

const i18n = await createCatalogue("zh-CN", true);

const PREVIEW: ImportExcelPreview = {
  sheets: [
    {
      name: "单选",
      headers: ["题干", "A", "B", "答案", "备注"],
      sample_rows: [
        ["1+1=?", "1", "2", "B", "x"],
        ["2+2=?", "3", "4", "B", ""],
        ["<b>粗</b>", "5", "6", "A", ""],
        ["第四行不显示", "7", "8", "A", ""],
      ],
      guessed: ["stem", "choice-a", "choice-b", "answer", "ignore"],
      row_count: 4,
    },
    { name: "整题", headers: ["原文整题"], sample_rows: [["1. 已知…"]], guessed: ["raw-question"], row_count: 2 },
  ],
};

afterEach(cleanup);

function setup(commit: () => CandidateQuestion[] | Error = () => [candidateQuestion({ item_id: "a", confidence: 1, source_type: "excel" })]) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const back = new FakeBackend(
    {
      import_excel_preview: () => PREVIEW,
      import_excel_commit: () => {
        const v = commit();
        if (v instanceof Error) throw v;
        return v;
      },
    },
    { before: (name, args) => void calls.push({ name, args }) },
  );
  const toasts = new ToastStore();
  const staged: unknown[][] = [];
  let closed = 0;
  const view = render(
    <I18nextProvider i18n={i18n}>
      <ToastProvider store={toasts}>
        <ExcelWizard path="/w/题库.xlsx" libPath="/lib" invoke={back.invoke} onClose={() => void (closed += 1)} onStaged={(c) => staged.push(c)} />
        <ToastArea />
      </ToastProvider>
    </I18nextProvider>,
  );
  const q = (s: string) => view.container.querySelector(s) as HTMLElement | null;
  const roleSelects = () => [...view.container.querySelectorAll(".kv-excel-roles select")] as HTMLSelectElement[];
  return { calls, toasts, staged, closed: () => closed, q, roleSelects, view };
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

describe("the mapping", () => {
  it.each([
    [["stem", "answer"], false, false],
    [["raw-question"], false, false],
    [["answer", "solution", "ignore"], true, false],
    [[], true, false],
    [["stem", "stem", "choice-a"], false, true],
  ] as [ExcelRole[], boolean, boolean][])("%j: refused %s, several stems %s", (roles, refused, several) => {
    const c = checkMapping(roles);
    expect([c.refused, c.severalStems]).toEqual([refused, several]);
  });

  it("an unknown guess becomes ignore; raw rows count as the AI route", () => {
    const [s] = sheetsOf({ sheets: [{ name: "x", headers: ["a", "b", "c"], sample_rows: [], guessed: ["stem", "weird"], row_count: 0 }] });
    expect(initialRoles(s)).toEqual(["stem", "ignore", "ignore"]);
    expect(aiRouteCount([{ confidence: 0, source_type: "text-ai" }, { confidence: 1, source_type: "excel" }, { confidence: 0 }])).toBe(2);
  });
});

describe("the wizard", () => {
  it("shows the guessed roles and the first three rows as text", async () => {
    const w = setup();
    await settle();
    expect(w.roleSelects().map((s) => s.value)).toEqual(["stem", "choice-a", "choice-b", "answer", "ignore"]);
    const rows = [...w.view.container.querySelectorAll(".kv-excel-sample tr")].map((tr) => tr.textContent);
    expect(rows).toEqual(["1+1=?12Bx", "2+2=?34B", "<b>粗</b>56A"]);
    expect(w.view.container.querySelector(".kv-excel-sample b")).toBeNull();
    expect(w.calls).toEqual([{ name: "import_excel_preview", args: { path: "/w/题库.xlsx" } }]);
  });

  it("refuses without a stem or raw-question column, warns for several stems, commits the mapping", async () => {
    const w = setup();
    await settle();
    fireEvent.change(w.roleSelects()[0], { target: { value: "ignore" } });
    fireEvent.click(w.q(".kv-excel-next")!);
    expect(w.q(".kv-excel-refused")?.textContent).toBe("请至少指定一列题干或整题原文");
    expect(w.q(".kv-excel-commit")).toBeNull();
    fireEvent.change(w.roleSelects()[0], { target: { value: "stem" } });
    fireEvent.change(w.roleSelects()[4], { target: { value: "stem" } });
    expect(w.q(".kv-excel-refused")).toBeNull();
    expect(w.q(".kv-excel-warning")?.textContent).toBe("多列被指定为题干，将合并");
    fireEvent.click(w.q(".kv-excel-next")!);
    expect(w.q(".kv-excel-confirm-text")?.textContent).toBe("导入 4 行");
    expect(w.q(".kv-excel-raw-note")).toBeNull();
    await act(async () => void fireEvent.click(w.q(".kv-excel-commit")!));
    await settle();
    expect(w.calls[1]).toEqual({
      name: "import_excel_commit",
      args: { libPath: "/lib", path: "/w/题库.xlsx", mapping: { sheet: "单选", roles: ["stem", "choice-a", "choice-b", "answer", "stem"] } },
    });
    expect(w.toasts.list().map((t) => t.text)).toEqual(["已暂存 1 道题目"]);
    expect(w.staged).toHaveLength(1);
    // The other sheet is offered next, and continuing opens it with its own guess.
    expect(w.q(".kv-excel-ask-next")?.textContent).toBe("还有 1 个工作表，继续导入吗？");
    fireEvent.click(w.q(".kv-excel-continue")!);
    expect(w.roleSelects().map((s) => s.value)).toEqual(["raw-question"]);
    fireEvent.click(w.q(".kv-excel-next")!);
    expect(w.q(".kv-excel-confirm-text")?.textContent).toBe("导入 2 行（含原文）");
    expect(w.q(".kv-excel-raw-note")).not.toBeNull();
  });

  it("the toast counts the rows that go the AI route; the last sheet closes the wizard", async () => {
    const w = setup(() => [candidateQuestion({ item_id: "a", confidence: 0, source_type: "text-ai" }), candidateQuestion({ item_id: "b", confidence: 0, source_type: "text-ai" })]);
    await settle();
    fireEvent.change(w.view.container.querySelector(".kv-excel-sheet select")!, { target: { value: "1" } });
    fireEvent.click(w.q(".kv-excel-next")!);
    await act(async () => void fireEvent.click(w.q(".kv-excel-commit")!));
    await settle();
    expect(w.toasts.list().map((t) => t.text)).toEqual(["已暂存 2 道题目，其中 2 行原文待 AI 整理"]);
    expect(w.q(".kv-excel-ask-next")).not.toBeNull();
    fireEvent.click(w.q(".kv-excel-continue")!);
    expect((w.view.container.querySelector(".kv-excel-sheet select") as HTMLSelectElement).value).toBe("0");
    fireEvent.click(w.q(".kv-excel-next")!);
    await act(async () => void fireEvent.click(w.q(".kv-excel-commit")!));
    await settle();
    expect(w.closed()).toBe(1);
  });

  it("a failed commit stays on the confirmation with the back end's message", async () => {
    const w = setup(() => new Error("E-CMD-IMPORT-EXCEL_MAP: 工作表不存在"));
    await settle();
    fireEvent.click(w.q(".kv-excel-next")!);
    await act(async () => void fireEvent.click(w.q(".kv-excel-commit")!));
    await settle();
    expect(w.q(".kv-excel-wizard [role=alert]")?.textContent).toBe("Excel 导入失败：E-CMD-IMPORT-EXCEL_MAP: 工作表不存在");
    expect(w.q(".kv-excel-commit")).not.toBeNull();
    expect(w.staged).toEqual([]);
    expect(w.closed()).toBe(0);
  });
});
