import { describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { createCatalogue } from "../i18n/catalogue";
import { HandoutController, handoutLabels, NO_SHELL } from "./handout";

const question = (id: string, stem: string) => `%%KOVRIN-META v=0.1\n%% id: ${id}\n%%END-META\n\\begin{question}\n${stem}\n\\end{question}\n`;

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

function make(opts: { shell?: boolean; dest?: string | null; t?: (k: string, v?: Record<string, unknown>) => string } = {}) {
  const back = new FakeBackend({
    compose_handout: () => ({ documentId: "h-1", documentPath: "handouts/h-1.json", documentKind: "handout", updatedAt: 1 }),
    render_handout_pdf: () => ({ pdfPath: "/lib/.index/h-1.pdf", texPath: "/lib/.index/h-1.tex", warnings: [], durationMs: 5 }),
    read_exam_pdf: () => new ArrayBuffer(4),
    copy_handout_pdf: () => null,
  });
  const saveDialog = vi.fn(async () => opts.dest ?? null);
  const getQuestions = vi.fn(async (ids: string[]) => ids.filter((qid) => qid !== "q-gone").map((qid) => ({ qid, raw: SOURCES[qid] ?? SOURCES["q-2"] })));
  const t = opts.t ?? ((k: string, v?: Record<string, unknown>) => (v ? `${k} ${JSON.stringify(v)}` : k));
  const c = new HandoutController({ invoke: back.invoke, shell: () => opts.shell ?? true, saveDialog, getQuestions, libraryRoot: "/lib", t }, "数学", ["q-1"]);
  return { c, back, saveDialog, getQuestions };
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
    ["any other failure is told as before", { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", context: null, detail: "磁盘已满" }, 'exam:handout.error {"error":"磁盘已满"}', null],
  ])("%s", async (_name, failure, error, details) => {
    const h = make();
    h.back.on("render_handout_pdf", () => Promise.reject(failure));
    await h.c.generate();
    expect(h.c.state()).toMatchObject({ error, errorDetails: details, pdf: null });
  });

  it.each([
    [
      "a picture the paper cannot find is named with its question as the handout names it, and where it belongs; the log goes behind the toggle",
      placed("q-2", "圆.png"),
      "练习 1（“如图，已知圆 O 的半径为 2，求它的周…”）的图片 圆.png 找不到：请把它放进这道题的文件夹 ch1/q-2 或其中的 assets/，再重新生成讲义",
    ],
    ["a compile that stopped in a question for another cause names the question", placed("q-2", null), "练习 1（“如图，已知圆 O 的半径为 2，求它的周…”）无法排版：请在编辑题目中检查这道题，改好后重新生成讲义"],
    [
      "a question the library does not hold is named as the outline names it, by its id",
      placed("q-gone", "圆.png"),
      "练习 1（题库中没有这道题：q-gone）的图片 圆.png 找不到：请把它放进这道题的文件夹 ch1/q-gone 或其中的 assets/，再重新生成讲义",
    ],
  ])("%s", async (_name, failure, error) => {
    const i18n = await createCatalogue("zh-CN");
    const h = make({ t: (k, v) => i18n.t(k, v ?? {}) });
    h.back.on("render_handout_pdf", () => Promise.reject(failure));
    await h.c.generate();
    expect(h.c.state()).toMatchObject({ error, errorDetails: `${LOG} (E-CMD-RENDER)`, pdf: null });
    // The failed question is read afresh, whatever the outline read before.
    expect(h.getQuestions).toHaveBeenLastCalledWith([failure.context.qid]);
  });

  it("labels the questions of its blocks as the handout prints them", () => {
    const labels = handoutLabels([
      { kind: "cover", subtitle: null },
      { kind: "example", qid: "a", variationQids: ["b", "c"] },
      { kind: "practice", qids: ["d", "e"] },
      { kind: "example", qid: "f", variationQids: [] },
      { kind: "practice", qids: ["g"] },
    ]).map((block) => block.map((q) => `${q.qid}:${q.label.key.split(".").pop()}:${Object.values(q.label.params).join(".")}`));
    expect(labels).toEqual([
      [],
      ["a:exampleLabel:1", "b:variationLabel:1.1", "c:variationLabel:1.2"],
      ["d:practiceLabel:1", "e:practiceLabel:2"],
      ["f:exampleLabel:2"],
      ["g:practiceLabel:3"],
    ]);
  });

  it("names the questions of its blocks by label and stem, reading each once, and says which the library lacks", async () => {
    const i18n = await createCatalogue("zh-CN");
    const sources: Record<string, string> = { "06hd1q7k35ae2": question("06hd1q7k35ae2", "已知函数 $f(x)=x^2$，求最小值。"), "06hd1qxkjgdha": question("06hd1qxkjgdha", "如图\\includegraphics{圆.png}，求面积。") };
    const getQuestions = vi.fn(async (ids: string[]) => ids.filter((id) => id in sources).map((qid) => ({ qid, raw: sources[qid] })));
    const back = new FakeBackend({});
    const c = new HandoutController(
      { invoke: back.invoke, shell: () => true, saveDialog: vi.fn(), libraryRoot: "/lib", t: (k, v) => i18n.t(k, v ?? {}), getQuestions },
      "数学",
      ["06hd1q7k35ae2", "06hd1qxkjgdha", "q-old-1"],
    );
    await vi.waitFor(() => expect(c.state().absent.has("q-old-1")).toBe(true));
    const names = handoutLabels(c.state().plan.blocks).map((block) => block.map((q) => c.questionName(q)));
    expect(names.flat()).toEqual(["例题 1（“已知函数 f(x)=x^2，求最小值…”）", "变式 1.1（“如图，求面积。”）", "练习 1（题库中没有这道题：q-old-1）"]);
    expect(getQuestions).toHaveBeenCalledTimes(1);
    // A block added later: only the ids not asked for yet are read.
    c.add({ kind: "practice", qids: ["06hd1q7k35ae2", "q-new"] });
    await vi.waitFor(() => expect(getQuestions).toHaveBeenCalledTimes(2));
    expect(getQuestions.mock.calls[1][0]).toEqual(["q-new"]);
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
