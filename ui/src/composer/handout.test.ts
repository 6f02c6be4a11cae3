import { describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { HandoutController, NO_SHELL, stemStart } from "./handout";

// A question whose stem starts with a picture and runs on past what a sentence shows.
const SOURCES: Record<string, string> = {
  "q-2": "%%KOVRIN-META v=0.1\n%% id: q-2\n%% type: 解答题\n%%END-META\n\\begin{question}\n如图\\includegraphics[width=3cm]{圆.png}，\n已知圆 O 的半径为 2，求它的周长与面积各是多少。\n\\end{question}\n",
};

// A compile that stopped in a question of the handout, as the back end tells it.
const LOG = "xelatex 编译失败 (exit=Some(1)):\n/usr/bin/xelatex\nNot reading from /System/Library/Fonts/Menlo.ttc (openin_any = p).\n--- log ---\n./handout.tex:31: Package kovrin Error: 图片 圆.png 不存在或不在题库内，拒绝读取.";
const placed = (qid: string, picture: string | null) => ({
  kind: "command",
  code: "E-CMD-RENDER",
  messageKey: "errors.legacy.cmd_render",
  context: { qid, label: "练习 1", folder: `ch1/${qid}`, picture },
  detail: LOG,
});

function make(opts: { shell?: boolean; dest?: string | null } = {}) {
  const back = new FakeBackend({
    compose_handout: () => ({ documentId: "h-1", documentPath: "handouts/h-1.json", documentKind: "handout", updatedAt: 1 }),
    render_handout_pdf: () => ({ pdfPath: "/lib/.index/h-1.pdf", texPath: "/lib/.index/h-1.tex", warnings: [], durationMs: 5 }),
    read_exam_pdf: () => new ArrayBuffer(4),
    copy_handout_pdf: () => null,
    get_questions: ({ ids }) => ids.filter((qid) => qid !== "q-gone").map((qid) => ({ qid, raw: SOURCES[qid] ?? SOURCES["q-2"] })),
  });
  const saveDialog = vi.fn(async () => opts.dest ?? null);
  const getQuestions = (ids: string[]) => back.invoke("get_questions", { ids });
  const c = new HandoutController({ invoke: back.invoke, shell: () => opts.shell ?? true, saveDialog, getQuestions, libraryRoot: "/lib", t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k) }, "数学", ["q-1"]);
  return { c, back, saveDialog };
}

describe("HandoutController", () => {
  it("typesets the plan, keeps the document id it was given, and an edit drops the PDF that no longer matches", async () => {
    const h = make({ dest: "/home/t/讲义.pdf" });
    h.c.edit((p) => ({ ...p, title: "函数讲义" }));
    await h.c.generate();
    expect(h.back.names()).toEqual(["compose_handout", "render_handout_pdf", "read_exam_pdf"]);
    expect(h.back.callsOf("compose_handout")[0].plan).toMatchObject({ title: "函数讲义" });
    expect(h.c.state()).toMatchObject({ busy: false, error: null, plan: { documentId: "h-1" }, pdf: { path: "/lib/.index/h-1.pdf" } });
    await h.c.saveAs();
    expect(h.back.callsOf("copy_handout_pdf")).toEqual([{ libraryRoot: "/lib", sourcePath: "/lib/.index/h-1.pdf", destinationPath: "/home/t/讲义.pdf" }]);
    expect(h.c.state().notice).toBe('exam:handout.exportSuccess {"path":"/home/t/讲义.pdf"}');
    h.c.add({ kind: "pageBreak" });
    expect(h.c.state().pdf).toBeNull();
  });

  it.each([
    [
      "a question that cannot be typeset is named, the back end's words below",
      { kind: "command", code: "E-CMD-PARSE", messageKey: "errors.legacy.cmd_parse", context: null, detail: "题目 q-1 答案投影失败: [E_ANSWER_PROJECTION] 参数未闭合" },
      'exam:composer.questionFailed {"qid":"q-1"}',
      "题目 q-1 答案投影失败: [E_ANSWER_PROJECTION] 参数未闭合 (E-CMD-PARSE)",
    ],
    [
      "a picture the paper cannot find is named with its question as the handout names it, and where it belongs; the log goes behind the toggle",
      placed("q-2", "圆.png"),
      'exam:handout.pictureMissing {"label":"练习 1","stem":"如图，已知圆 O 的半径为 2，求它的周…","picture":"圆.png","folder":"ch1/q-2"}',
      `${LOG} (E-CMD-RENDER)`,
    ],
    ["a compile that stopped in a question for another cause names the question", placed("q-2", null), 'exam:handout.questionFailedAt {"label":"练习 1","stem":"如图，已知圆 O 的半径为 2，求它的周…"}', `${LOG} (E-CMD-RENDER)`],
    ["a question that cannot be read any more is named by its id in its stem's place", placed("q-gone", "圆.png"), 'exam:handout.pictureMissing {"label":"练习 1","stem":"q-gone","picture":"圆.png","folder":"ch1/q-gone"}', `${LOG} (E-CMD-RENDER)`],
    ["any other failure is told as before", { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", context: null, detail: "磁盘已满" }, 'exam:handout.error {"error":"磁盘已满"}', null],
  ])("%s", async (_name, failure, error, details) => {
    const h = make();
    h.back.on("render_handout_pdf", () => Promise.reject(failure));
    await h.c.generate();
    expect(h.c.state()).toMatchObject({ error, errorDetails: details, pdf: null });
  });

  it.each([
    ["如图\\includegraphics{圆.png}，求半径", "如图，求半径"],
    ["  两行\n  题干  ", "两行题干"],
    ["a\nb 和 c", "a b 和 c"],
    // Cut after 20 characters, never inside a formula.
    ["已知函数 $f(x)=x^2+2x+1$ 的最小值是多少？", "已知函数 $f(x)=x^2+2x+1$…"],
    ["已知 $\\dfrac{1}{2}+\\dfrac{1}{3}$ 的值", "已知…"],
    ["二十个字以内的题干不截断", "二十个字以内的题干不截断"],
  ])("a stem is named by its start without pictures: %j", (stem, start) => {
    expect(stemStart(stem)).toBe(start);
  });

  it("outside the desktop program nothing is typeset and it says so; without a PDF there is nothing to save", async () => {
    const h = make({ shell: false });
    await h.c.generate();
    await h.c.saveAs();
    expect(h.c.state().error).toBe(NO_SHELL);
    expect(h.back.calls).toEqual([]);
    expect(h.saveDialog).not.toHaveBeenCalled();
  });
});
