// The Excel wizard's controller over a fake back end, without the view: a workbook that cannot be
// read closes the wizard with its reason, a mapping without a stem is refused, a staged sheet
// offers the next one, and a staging that answers after the wizard closed changes nothing.
import { describe, expect, it, vi } from "vitest";
import type { CandidateQuestion, ImportExcelPreview } from "../../ipc/generated/commands";
import { FakeBackend, type CommandHandlers } from "../../ipc/testing/fakeInvoke";
import { candidateQuestion } from "../../ipc/testing/records";
import { ExcelWizardController, type ExcelWizardDeps } from "./excelMapping";

const PREVIEW: ImportExcelPreview = {
  sheets: [
    { name: "单选", headers: ["题干", "答案"], sample_rows: [], guessed: ["stem", "answer"], row_count: 2 },
    { name: "备注", headers: ["备注"], sample_rows: [], guessed: ["ignore"], row_count: 1 },
  ],
};

function wizard(answers: CommandHandlers) {
  const back = new FakeBackend({ import_excel_preview: () => PREVIEW, ...answers });
  const deps: ExcelWizardDeps = { invoke: back.invoke, path: "/x/卷.xlsx", libPath: "/lib", toast: vi.fn(), t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k), onClose: vi.fn(), onStaged: vi.fn() };
  return { c: new ExcelWizardController(deps), back, deps };
}

describe("the Excel wizard's controller", () => {
  it("a workbook that cannot be read is told and closes the wizard", async () => {
    const w = wizard({ import_excel_preview: () => Promise.reject("不是 xlsx 文件") });
    await w.c.load();
    expect(w.deps.toast).toHaveBeenCalledWith({ level: "error", text: 'import:excelWizard.importFailed {"error":"不是 xlsx 文件"}' });
    expect(w.deps.onClose).toHaveBeenCalled();
  });

  it("refuses a mapping without a stem, stages the sheet with its roles and offers the next sheet", async () => {
    const staged: CandidateQuestion[] = [candidateQuestion({ item_id: "a", source_type: "excel" })];
    const w = wizard({ import_excel_commit: () => staged });
    await w.c.load();
    w.c.setRole(0, "ignore");
    w.c.next();
    expect(w.c.state()).toMatchObject({ refusal: true, step: "map" });
    w.c.setRole(0, "stem");
    expect(w.c.state().refusal).toBe(false);
    w.c.next();
    await w.c.commit();
    expect(w.back.callsOf("import_excel_commit")).toEqual([{ libPath: "/lib", path: "/x/卷.xlsx", mapping: { sheet: "单选", roles: ["stem", "answer"] } }]);
    expect(w.deps.onStaged).toHaveBeenCalledWith(staged);
    expect(w.c.state().step).toBe("next");
    w.c.continueNext();
    expect(w.c.state()).toMatchObject({ current: 1, step: "map" });
  });

  it("a staging that answers after the wizard closed changes nothing", async () => {
    let answer!: (v: CandidateQuestion[]) => void;
    const w = wizard({ import_excel_commit: () => new Promise<CandidateQuestion[]>((r) => (answer = r)) });
    await w.c.load();
    w.c.next();
    const committing = w.c.commit();
    w.c.close();
    answer([candidateQuestion()]);
    await committing;
    expect(w.deps.onStaged).not.toHaveBeenCalled();
    expect(w.deps.toast).not.toHaveBeenCalled();
  });
});
