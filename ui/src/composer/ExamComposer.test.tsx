// @vitest-environment happy-dom
// The composer over a scripted back end: the basket's groups, the total, one draft save after
// the last change, a late preview reply dropped, a second export click ignored while one runs,
// the refusals before any command, the stale PDF and the TeX hint.
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mount, textOutsideFormulas } from "../shared/testing";
import { createCatalogue } from "../i18n/catalogue";
import { FakeShell, settle } from "../ipc/testing/fakeShell";
import { setShell } from "../ipc/shell";
import { ExamComposer } from "./ExamComposer";

const choice = (id: string) => `%%KOVRIN-META v1\n%% id: ${id}\n%% type: 单选题\n%%END-META\n\\begin{question}\n题干${id}\n\\begin{choices}\n\\item *A\n\\item B\n\\end{choices}\n\\end{question}\n`;
const formulas = (id: string) => `%%KOVRIN-META v1\n%% id: ${id}\n%% type: 单选题\n%% answer: B\n%%END-META\n\\begin{question}\n集合 $A=\\{1,2\\}$ 的子集是\n\\begin{choices}\n\\item $\\{1\\}$\n\\item* $\\{1,2\\}$\n\\end{choices}\n\\end{question}\n\\begin{solution}\n由 $x^2-3x+2=0$ 得\n\\end{solution}\n`;
const judge = (id: string) => `%%KOVRIN-META v1\n%% id: ${id}\n%% type: 判断题\n%%END-META\n\\begin{question}\n题干${id} \\paren[\\true]\n\\end{question}\n`;

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

// KaTeX refuses a document in quirks mode; the window's page is in standards mode.
vi.hoisted(() => Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true }));

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers();
  shell = new FakeShell()
    .on("get_questions", (a) => (a.ids as string[]).map((qid) => ({ qid, raw: qid.startsWith("j") ? judge(qid) : qid.startsWith("f") ? formulas(qid) : choice(qid) })))
    .on("list_exam_drafts", () => [])
    .on("list_exam_archives", () => [])
    .on("list_exam_templates", () => [{ id: "default", name: "默认", source: "builtin", paper: "a4", sealline: false, badOverride: false, hasRawPreamble: false }])
    .onRaw("save_exam_draft", () => ({ examId: "exam-1", examPath: "exams/exam-1.json", status: "draft", updatedAt: 1 }))
    .on("clear_exam_preview_session", () => null)
    .on("telemetry_capture", () => null)
    .on("log", () => null);
  setShell(shell);
});
afterEach(() => {
  vi.useRealTimers();
  setShell(undefined);
});

async function open(basketIds = ["c1", "c2", "j1"]) {
  const i18n = await createCatalogue("zh-CN", true);
  const onClose = vi.fn();
  const view = await mount(
    <I18nextProvider i18n={i18n}>
      <ExamComposer libraryRoot="/lib" subject="数学" basketIds={basketIds} onClose={onClose} />
    </I18nextProvider>,
  );
  await act(async () => settle(10));
  return { ...view, onClose };
}

const q = (c: HTMLElement, id: string) => c.querySelector(`[data-testid="${id}"]`) as HTMLElement;
const all = (c: HTMLElement, id: string) => [...c.querySelectorAll(`[data-testid="${id}"]`)] as HTMLElement[];

function type(el: HTMLElement, value: string) {
  const input = el as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await settle(10);
  });
}

describe("the exam composer", () => {
  it("opens with the basket grouped by kind and saves one draft a second after the last change", async () => {
    const { container, unmount } = await open();
    expect(all(container, "group-title").map((e) => (e as HTMLInputElement).value)).toEqual(["一、单选题", "二、判断题"]);
    expect(all(container, "exam-group").map((g) => g.querySelectorAll('[data-testid="group-item"]').length)).toEqual([2, 1]);
    expect(q(container, "composer-total").textContent).toBe("15");
    await advance(2000);
    const before = shell.callsOf("save_exam_draft").length;

    const score = all(container, "item-score")[0];
    await act(async () => type(score, "7"));
    expect(q(container, "composer-total").textContent).toBe("17");
    await advance(500);
    await act(async () => type(score, "8"));
    await advance(900);
    expect(shell.callsOf("save_exam_draft").length).toBe(before);
    await advance(200);
    const saves = shell.callsOf("save_exam_draft");
    expect(saves.length).toBe(before + 1);
    expect((saves.at(-1)!.args.plan as { totalScore: number }).totalScore).toBe(18);
    await advance(3000);
    expect(shell.callsOf("save_exam_draft").length).toBe(before + 1);
    await unmount();
  });

  it("typesets the rows and the paper canvas, which shows each question whole with its answer", async () => {
    const { container, unmount } = await open(["f1"]);
    const row = q(container, "group-item").querySelector(".kv-composer-stem") as HTMLElement;
    const canvas = q(container, "paper-canvas");
    for (const [where, el] of [["row", row], ["canvas", canvas]] as const) {
      const shown = textOutsideFormulas(el);
      for (const source of ["$", "\\{", "\\item", "\\begin", "%%"]) expect(shown, where).not.toContain(source);
    }
    expect(row.querySelectorAll(".katex").length).toBe(1);
    // Stem, the two choices, the answer and the solution; the correct choice is marked.
    expect(canvas.querySelectorAll(".katex").length).toBe(4);
    expect(textOutsideFormulas(canvas)).toContain("答案：B");
    expect(canvas.querySelector(".kv-q-choices li[data-correct]")?.getAttribute("data-part")).toBe("choice.1");
    await unmount();
  });

  it("drops a late preview reply and clears the session on closing", async () => {
    const replies: ReturnType<typeof deferred<unknown>>[] = [];
    shell.onRaw("render_exam_preview", () => {
      const d = deferred<unknown>();
      replies.push(d);
      return d.promise;
    });
    const { container, onClose, unmount } = await open();
    await act(async () => type(q(container, "exam-name"), "期中"));
    await advance(300);
    expect(replies).toHaveLength(1);
    await act(async () => type(all(container, "item-score")[0], "6"));
    await advance(300);
    expect(replies).toHaveLength(2);
    const session = shell.callsOf("render_exam_preview")[0].args.sessionId as string;
    expect(session).toMatch(/^preview-[0-9a-f-]{36}$/);
    await act(async () => {
      replies[1].resolve({ pagePaths: ["/p/new-1.png"], pageCount: 1, refreshedPages: [0], cacheHits: 0, durationMs: 40 });
      await settle(10);
    });
    await act(async () => {
      replies[0].resolve({ pagePaths: ["/p/old-1.png", "/p/old-2.png"], pageCount: 2, refreshedPages: [0, 1], cacheHits: 0, durationMs: 90 });
      await settle(10);
    });
    const pages = all(container, "live-preview-page").map((i) => i.getAttribute("src"));
    expect(pages).toEqual([`asset://localhost/${encodeURIComponent("/p/new-1.png")}`]);
    await act(async () => q(container, "composer-close").click());
    await act(async () => settle(10));
    expect(onClose).toHaveBeenCalled();
    expect(shell.callsOf("clear_exam_preview_session").map((c) => c.args.sessionId)).toEqual([session]);
    await unmount();
  });

  it("refuses an export without a name or scored items before any command", async () => {
    shell.onRaw("compose_exam", () => ({ examId: "x" }));
    const { container, unmount } = await open();
    await act(async () => q(container, "composer-export").click());
    // The code it leads with is not said again after it.
    expect(q(container, "composer-error").textContent).toBe("[E_INPUT] 请填写试卷名称");
    await act(async () => type(q(container, "exam-name"), "期中"));
    for (const s of all(container, "item-score")) await act(async () => type(s, "0"));
    await act(async () => q(container, "composer-export").click());
    expect(q(container, "composer-error").textContent).toBe("[E_INPUT] 试卷中没有计分的题目");
    expect(shell.callsOf("compose_exam")).toHaveLength(0);
    await unmount();
  });

  it("runs one export at a time, then marks the PDF stale when the variant changes", async () => {
    const render = deferred<unknown>();
    shell
      .onRaw("render_exam_preview", () => ({ pagePaths: [], pageCount: 0, refreshedPages: [], cacheHits: 0, durationMs: 1 }))
      .onRaw("compose_exam", () => ({ examId: "exam-9", examPath: "exams/exam-9.json", status: "archived", updatedAt: 2 }))
      .onRaw("render_exam_pdf", () => render.promise)
      .on("read_exam_pdf", () => new ArrayBuffer(8));
    const { container, onClose, unmount } = await open();
    await act(async () => type(q(container, "exam-name"), "期中"));
    await act(async () => q(container, "composer-export").click());
    await act(async () => settle(10));
    await act(async () => q(container, "composer-export").click());
    await act(async () => q(container, "composer-close").click());
    await act(async () => settle(10));
    expect(shell.callsOf("compose_exam")).toHaveLength(1);
    expect(onClose).not.toHaveBeenCalled();
    expect(shell.callsOf("render_exam_pdf")[0].args).toMatchObject({ examId: "exam-9", opts: { allowMissing: false, keepIntermediates: true } });
    expect((shell.callsOf("compose_exam")[0].args.plan as { examId?: string }).examId).toBeUndefined();
    await act(async () => {
      render.resolve({ pdfPath: "/lib/.index/build/exam-9/paper.pdf", texPath: "/lib/.index/build/exam-9/paper.tex", texSource: "\\documentclass{exam-zh}", warnings: [], durationMs: 900, estimatedDurationMs: 950 });
      await settle(20);
    });
    expect(q(container, "composer-save-pdf").hasAttribute("disabled")).toBe(false);
    expect(q(container, "composer-stale")).toBeNull();
    const variant = q(container, "exam-variant") as HTMLSelectElement;
    await act(async () => {
      variant.value = "teacher";
      variant.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(q(container, "composer-stale")).not.toBeNull();
    expect(q(container, "composer-save-pdf").hasAttribute("disabled")).toBe(true);
    expect(q(container, "composer-save-bundle").hasAttribute("disabled")).toBe(true);
    await unmount();
  });

  it("shows the XeLaTeX hint with a missing XeLaTeX", async () => {
    shell
      .onRaw("render_exam_preview", () => ({ pagePaths: [], pageCount: 0, refreshedPages: [], cacheHits: 0, durationMs: 1 }))
      .onRaw("compose_exam", () => ({ examId: "exam-9" }))
      .on("render_exam_pdf", () => {
        throw { kind: "command", code: "E-CMD-NO-XELATEX", messageKey: "errors.command.noXelatex", detail: "xelatex not found" };
      });
    const { container, unmount } = await open();
    await act(async () => type(q(container, "exam-name"), "期中"));
    await act(async () => q(container, "composer-export").click());
    await act(async () => settle(20));
    expect(q(container, "composer-error").getAttribute("data-code")).toBe("E-CMD-NO-XELATEX");
    // A command's failure is followed by its code, once.
    expect(q(container, "composer-error").textContent?.split("E-CMD-NO-XELATEX")).toHaveLength(2);
    expect(q(container, "composer-nolatex-hint").textContent).toBe("未检测到 XeLaTeX，请安装 TeX 发行版或改用 Typst");
    await unmount();
  });
});
