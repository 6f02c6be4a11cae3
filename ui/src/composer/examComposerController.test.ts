// The composer controller over a fake invoke: the basket grouped at opening, plan edits with
// the total, one draft save and one preview after the last edit, a late preview reply dropped,
// an opened draft dropping the replies of the plan before it, one export at a time and the
// stale PDF, and closing.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ExamComposerController, FALLBACK_KEY, renderRoad, type ExamComposerDeps } from "./examComposerController";

const choice = (id: string) => `%%KOVRIN-META v1\n%% id: ${id}\n%% type: 单选题\n%%END-META\n\\begin{question}\n题干${id}\n\\begin{choices}\n\\item *A\n\\item B\n\\end{choices}\n\\end{question}\n`;
const judge = (id: string) => `%%KOVRIN-META v1\n%% id: ${id}\n%% type: 判断题\n%%END-META\n\\begin{question}\n题干${id} \\paren[\\true]\n\\end{question}\n`;

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

type Handler = (args: Record<string, unknown>) => unknown;

function setup(handlers: Record<string, Handler> = {}, over: Partial<ExamComposerDeps> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const all: Record<string, Handler> = {
    get_questions: (a) => (a.ids as string[]).map((qid) => ({ qid, raw: qid.startsWith("j") ? judge(qid) : choice(qid) })),
    list_exam_drafts: () => [],
    list_exam_archives: () => [],
    list_exam_templates: () => [{ id: "default", name: "默认", source: "builtin" }],
    save_exam_draft: () => ({ examId: "exam-1" }),
    render_exam_preview: () => ({ pagePaths: ["/p/1.png"], pageCount: 1, cacheHits: 0, durationMs: 5 }),
    clear_exam_preview_session: () => null,
    ...handlers,
  };
  const invoke = (async (name: string, args: Record<string, unknown> = {}) => {
    calls.push([name, args]);
    const h = all[name];
    if (!h) throw `Command ${name} not found`;
    return h(args);
  }) as ExamComposerDeps["invoke"];
  const store = new Map<string, string>();
  const deps: ExamComposerDeps = {
    libraryRoot: "/lib",
    subject: "数学",
    basketIds: ["c1", "c2", "j1"],
    shell: true,
    invoke,
    quiet: invoke,
    getQuestions: (ids) => invoke("get_questions", { ids }),
    confirm: vi.fn(() => Promise.resolve(true)),
    saveDialog: vi.fn(() => Promise.resolve("/out/期中.pdf")),
    capture: vi.fn(),
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
    t: (key) => key,
    errorSentence: () => "出错了",
    onClose: vi.fn(),
    ...over,
  };
  const composer = new ExamComposerController(deps);
  const callsOf = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);
  return { composer, deps, calls, callsOf, store };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

/** Opens the composer and waits for the basket's groups. */
async function opened(handlers: Record<string, Handler> = {}, over: Partial<ExamComposerDeps> = {}) {
  const t = setup(handlers, over);
  t.composer.start();
  t.composer.reloadLists();
  t.composer.reloadTemplates();
  await settle();
  return t;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the composer controller", () => {
  it("groups the basket by kind at opening, and the total follows each score edit", async () => {
    const { composer, calls } = await opened();
    expect(calls.map(([n]) => n)).toEqual(["get_questions", "list_exam_drafts", "list_exam_archives", "list_exam_templates"]);
    const { plan } = composer.state();
    expect(plan.groups.map((g) => [g.title, g.items.map((i) => i.qid)])).toEqual([
      ["一、单选题", ["c1", "c2"]],
      ["二、判断题", ["j1"]],
    ]);
    expect(plan.totalScore).toBe(15);
    composer.setGroup(0, (g) => ({ ...g, items: g.items.map((it, k) => (k === 0 ? { ...it, score: 7 } : it)) }));
    expect(composer.state().plan.totalScore).toBe(17);
    composer.setPlan((p) => ({ ...p, groups: p.groups.filter((_, j) => j !== 1) }));
    expect(composer.state().plan.totalScore).toBe(12);
    expect(composer.state().templatesRevision).toBe(1);
  });

  it("scores each basket question with the points its META gives it", async () => {
    const scored = (id: string, score: string) => choice(id).replace("%%END-META", `%% score: ${score}\n%%END-META`);
    const raws: Record<string, string> = { c1: scored("c1", "12"), c2: scored("c2", "2.5"), j1: judge("j1") };
    const { composer } = await opened({ get_questions: (a) => (a.ids as string[]).map((qid) => ({ qid, raw: raws[qid] })) });
    const { plan } = composer.state();
    expect(plan.groups.map((g) => g.items.map((i) => [i.qid, i.score]))).toEqual([
      [
        ["c1", 12],
        ["c2", 5],
      ],
      [["j1", 5]],
    ]);
    expect(plan.totalScore).toBe(22);
  });

  it("saves one draft a second after the last edit and puts the draft's id into the plan", async () => {
    const { composer, callsOf } = await opened();
    await vi.advanceTimersByTimeAsync(2000);
    const before = callsOf("save_exam_draft").length;
    composer.setPlan((p) => ({ ...p, name: "期" }));
    await vi.advanceTimersByTimeAsync(500);
    composer.setPlan((p) => ({ ...p, name: "期中" }));
    await vi.advanceTimersByTimeAsync(999);
    expect(callsOf("save_exam_draft")).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(callsOf("save_exam_draft")).toHaveLength(before + 1);
    expect((callsOf("save_exam_draft").at(-1)!.plan as { name: string }).name).toBe("期中");
    expect(composer.state().saveStatus).toBe("saved");
    expect(composer.state().plan.examId).toBe("exam-1");
  });

  it("asks for a preview 250 ms after the eligible plan last changed and keeps only the newest reply", async () => {
    const replies: ReturnType<typeof deferred<unknown>>[] = [];
    const { composer, callsOf } = await opened({
      render_exam_preview: () => {
        const d = deferred<unknown>();
        replies.push(d);
        return d.promise;
      },
    });
    // Without a name the plan is not eligible: no preview.
    await vi.advanceTimersByTimeAsync(1000);
    expect(replies).toHaveLength(0);
    composer.setPlan((p) => ({ ...p, name: "期中" }));
    await vi.advanceTimersByTimeAsync(249);
    expect(replies).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(replies).toHaveLength(1);
    expect(composer.state().preview.state).toBe("preparing");
    const first = callsOf("render_exam_preview")[0];
    expect(first.sessionId).toBe(composer.sessionId);
    expect(first.plan).not.toHaveProperty("examId");
    composer.setPlan((p) => ({ ...p, durationMin: 90 }));
    await vi.advanceTimersByTimeAsync(250);
    expect(replies).toHaveLength(2);
    replies[1].resolve({ pagePaths: ["/p/new.png"], pageCount: 1, cacheHits: 2, durationMs: 40 });
    await settle();
    replies[0].resolve({ pagePaths: ["/p/old-1.png", "/p/old-2.png"], pageCount: 2, cacheHits: 0, durationMs: 90 });
    await settle();
    expect(composer.state().preview).toEqual({ state: "ready", pages: ["/p/new.png"], stats: { pages: 1, ms: 40, cache: 2 } });
    // An edit that leaves the plan ineligible drops the preview's wait.
    composer.setPlan((p) => ({ ...p, name: "" }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(replies).toHaveLength(2);
    expect(composer.state().preview.state).toBe("waiting");
  });

  // The question by its number and the start of its stem, in the catalogue's words; the back
  // end's own text (with the id) below it. A failure without such words keeps the old form.
  it("tells a failed preview of one question in a teacher's words", async () => {
    const { createCatalogue } = await import("../i18n/catalogue");
    const i18n = await createCatalogue("zh-CN");
    const detail = "题目 c2 无法转换为 Typst：图形资源引用不合法：missing";
    let failure: unknown = {
      kind: "command",
      code: "E-CMD-PREVIEW",
      messageKey: "errors.legacy.cmd_preview",
      context: { qid: "c2", number: 2, problem: "translate", kind: "invalid_asset_reference", payload: "missing", picture: "圆.png" },
      detail,
    };
    const { composer } = await opened({ render_exam_preview: () => Promise.reject(failure) }, { t: (k, v) => i18n.t(k, v ?? {}) });
    composer.setPlan((p) => ({ ...p, name: "期中" }));
    await vi.advanceTimersByTimeAsync(250);
    await settle();
    expect(composer.state().preview).toMatchObject({
      state: "error",
      error: "预览找不到第 2 题（“题干c2”）中的图片 圆.png：这道题的文件夹和其中的 assets/ 里都没有它，导出试卷时同样会缺这张图；请在编辑题目中用「添加媒体」加上它",
      details: detail,
    });
    failure = { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", context: null, detail: "打开预览索引失败: 磁盘已满" };
    composer.setPlan((p) => ({ ...p, durationMin: 90 }));
    await vi.advanceTimersByTimeAsync(250);
    await settle();
    expect(composer.state().preview).toMatchObject({ state: "error", error: "预览失败：打开预览索引失败: 磁盘已满", details: undefined });
  });

  it("an opened draft drops the replies of the plan before it and fetches the questions it names", async () => {
    const preview = deferred<unknown>();
    const { composer, callsOf } = await opened({
      render_exam_preview: () => preview.promise,
      load_exam_draft: () => ({ name: "旧卷", subject: "数学", totalScore: 0, durationMin: 60, variant: "student", groups: [{ title: "一", instruction: null, items: [{ qid: "z9", score: 4 }] }], examId: "exam-7" }),
    });
    composer.setPlan((p) => ({ ...p, name: "期中" }));
    await vi.advanceTimersByTimeAsync(250);
    await composer.openDraft({ examId: "exam-7" } as never, false);
    preview.resolve({ pagePaths: ["/p/late.png"], pageCount: 1, cacheHits: 0, durationMs: 1 });
    await settle();
    expect(composer.state().preview.pages).toEqual([]);
    expect(composer.state().plan).toMatchObject({ name: "旧卷", examId: "exam-7", totalScore: 4 });
    expect(callsOf("load_exam_draft")).toEqual([{ libraryRoot: "/lib", draftId: "exam-7" }]);
    expect(callsOf("get_questions").at(-1)).toEqual({ ids: ["z9"] });
    expect(composer.state().questions.has("z9")).toBe(true);
    // The earlier plan's waiting save is cancelled, and the loaded draft needs none until edited.
    await vi.advanceTimersByTimeAsync(3000);
    expect(callsOf("save_exam_draft")).toHaveLength(0);
    composer.setPlan((p) => ({ ...p, name: "旧卷二" }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(callsOf("save_exam_draft").map((a) => (a.plan as { examId?: string }).examId)).toEqual(["exam-7"]);
  });

  it("refuses an export without a name before any command", async () => {
    const { composer, calls } = await opened();
    const before = calls.length;
    await composer.exportPdf();
    expect(composer.state().error).toEqual({ text: "[E_INPUT] exam:composer.errNoExamName", code: "E_INPUT" });
    expect(calls.length).toBe(before);
  });

  it.each([
    [
      "a question the export cannot typeset is named, the back end's words below",
      { kind: "command", code: "E-CMD-PARSE", messageKey: "errors.legacy.cmd_parse", context: null, detail: "题目 q-7 答案投影失败: [E_ANSWER_PROJECTION] 参数未闭合" },
      { text: 'exam:composer.questionFailed{"qid":"q-7"}', details: "题目 q-7 答案投影失败: [E_ANSWER_PROJECTION] 参数未闭合 (E-CMD-PARSE)", code: "E-CMD-PARSE" },
    ],
    [
      "a picture the compile refused is named with the question and where it belongs",
      {
        kind: "command",
        code: "E-CMD-RENDER",
        messageKey: "errors.legacy.cmd_render",
        context: { qid: "q-pic", number: 2, folder: "questions/q-pic", picture: "三角形.png" },
        detail: "xelatex 编译失败 (exit=Some(1)):\n/usr/bin/xelatex\n--- log ---\n./exam.tex:57: Package kovrin Error: 图片 三角形.png 不存在或不在题库内，拒绝读取.",
      },
      {
        text: 'exam:composer.pictureMissing{"number":2,"qid":"q-pic","picture":"三角形.png","folder":"questions/q-pic"}',
        details: "xelatex 编译失败 (exit=Some(1)):\n/usr/bin/xelatex\n--- log ---\n./exam.tex:57: Package kovrin Error: 图片 三角形.png 不存在或不在题库内，拒绝读取. (E-CMD-RENDER)",
        code: "E-CMD-RENDER",
      },
    ],
    [
      "a picture the paper cannot read is named with the question and why, never as a question to check",
      {
        kind: "command",
        code: "E-CMD-RENDER",
        messageKey: "errors.legacy.cmd_render",
        context: { picture: "动图.gif", pictureProblem: "GIF 数据已损坏", qid: "q-pic", number: 2, folder: "questions/q-pic" },
        detail: "图片 动图.gif 印不到纸上：GIF 数据已损坏",
      },
      {
        text: 'exam:composer.pictureUnreadable{"number":2,"qid":"q-pic","picture":"动图.gif","problem":"GIF 数据已损坏"}',
        details: "图片 动图.gif 印不到纸上：GIF 数据已损坏 (E-CMD-RENDER)",
        code: "E-CMD-RENDER",
      },
    ],
    [
      "another compile failure inside a question names the question",
      { kind: "command", code: "E-CMD-RENDER", messageKey: "errors.legacy.cmd_render", context: { qid: "q-bad", number: 1, folder: "questions/q-bad", picture: null }, detail: "xelatex 编译失败 (exit=Some(1)):\n--- log ---\n./exam.tex:40: Undefined control sequence." },
      { text: 'exam:composer.questionFailedAt{"number":1,"qid":"q-bad"}', details: "xelatex 编译失败 (exit=Some(1)):\n--- log ---\n./exam.tex:40: Undefined control sequence. (E-CMD-RENDER)", code: "E-CMD-RENDER" },
    ],
    [
      "a compile failure outside every question is its code's sentence, the log below",
      { kind: "command", code: "E-CMD-RENDER", messageKey: "errors.legacy.cmd_render", context: null, detail: "xelatex 编译失败 (exit=Some(1)):\n--- log ---\n./exam.tex:9: Undefined control sequence." },
      { text: "出错了", details: "xelatex 编译失败 (exit=Some(1)):\n--- log ---\n./exam.tex:9: Undefined control sequence. (E-CMD-RENDER)", code: "E-CMD-RENDER" },
    ],
    [
      "any other failure is its code's sentence",
      { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", context: null, detail: "写 /b/paper.pdf 失败" },
      { text: "出错了", details: "写 /b/paper.pdf 失败 (E-CMD-IO)", code: "E-CMD-IO" },
    ],
  ])("%s", async (_name, failure, shown) => {
    const { composer } = await opened(
      { compose_exam: () => ({ examId: "exam-9" }), render_exam_pdf: () => Promise.reject(failure) },
      { t: (key: string, v?: Record<string, unknown>) => (v ? `${key}${JSON.stringify(v)}` : key) },
    );
    composer.setPlan((p) => ({ ...p, name: "期中" }));
    await composer.exportPdf();
    expect(composer.state().error).toEqual(shown);
  });

  it("drops a failure when the paper changes or the next export starts, not when only the draft's id arrives", async () => {
    const failure = { kind: "command", code: "E-CMD-RENDER", messageKey: "errors.legacy.cmd_render", context: null, detail: "xelatex 编译失败" };
    const render = vi.fn(() => Promise.reject(failure));
    const { composer } = await opened({ compose_exam: () => ({ examId: "exam-9" }), render_exam_pdf: render });
    composer.setPlan((p) => ({ ...p, name: "期中" }));
    await composer.exportPdf();
    expect(composer.state().error?.code).toBe("E-CMD-RENDER");
    // The draft's save gives the plan its id: the same paper, the failure stays.
    await vi.advanceTimersByTimeAsync(2000);
    expect(composer.state().plan.examId).toBe("exam-1");
    expect(composer.state().error?.code).toBe("E-CMD-RENDER");
    // A changed paper: the failure was of the paper before.
    composer.setPlan((p) => ({ ...p, name: "期中二" }));
    expect(composer.state().error).toBeNull();
    await composer.exportPdf();
    expect(composer.state().error?.code).toBe("E-CMD-RENDER");
    // The next export starts without it.
    const next = deferred<unknown>();
    render.mockImplementationOnce(() => next.promise as Promise<never>);
    const running = composer.exportPdf();
    await settle();
    expect(composer.state().busy).toBe("export");
    expect(composer.state().error).toBeNull();
    next.reject(failure);
    await running;
  });

  it("runs one export at a time, with the clock, then marks the PDF stale when the variant changes", async () => {
    const render = deferred<unknown>();
    const { composer, callsOf, deps } = await opened({
      compose_exam: () => ({ examId: "exam-9" }),
      render_exam_pdf: () => render.promise,
      read_exam_pdf: () => new ArrayBuffer(8),
    });
    composer.setPlan((p) => ({ ...p, name: "期中" }));
    const run = composer.exportPdf();
    await settle();
    expect(composer.state().busy).toBe("export");
    await composer.exportPdf();
    await composer.close();
    expect(deps.onClose).not.toHaveBeenCalled();
    expect(callsOf("compose_exam")).toHaveLength(1);
    expect(callsOf("compose_exam")[0].plan).not.toHaveProperty("examId");
    expect(callsOf("render_exam_pdf")).toEqual([{ libraryRoot: "/lib", examId: "exam-9", opts: { allowMissing: false, keepIntermediates: true } }]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(composer.state().elapsedMs).toBe(3000);
    render.resolve({ pdfPath: "/b/paper.pdf", texPath: "/b/paper.tex", texSource: "\\documentclass{exam-zh}", warnings: [], durationMs: 900, estimatedDurationMs: 950 });
    await run;
    expect(composer.state()).toMatchObject({ busy: null, exportedExamId: "exam-9", estimateMs: 950, tex: { source: "\\documentclass{exam-zh}", edited: false } });
    expect(composer.state().pdfBytes?.byteLength).toBe(8);
    expect(deps.capture).toHaveBeenCalledWith("exam.exported", { durationMs: 900, variant: "student" });
    expect(composer.stale()).toBe(false);
    composer.setPlan((p) => ({ ...p, variant: "teacher" }));
    expect(composer.stale()).toBe(true);
    await composer.savePdf();
    expect(deps.saveDialog).not.toHaveBeenCalled();
  });

  it("a saved PDF is announced in a toast naming where it went; a cancelled or failed save says no such thing", async () => {
    const toast = vi.fn();
    let copyFails = false;
    const { composer, deps, callsOf } = await opened(
      {
        compose_exam: () => ({ examId: "exam-9" }),
        render_exam_pdf: () => ({ pdfPath: "/b/paper.pdf", texPath: "/b/paper.tex", texSource: "x", durationMs: 1 }),
        read_exam_pdf: () => new ArrayBuffer(1),
        copy_exam_pdf: () => {
          if (copyFails) throw "磁盘已满";
          return null;
        },
      },
      { toast, t: (key, params) => (params ? `${key} ${JSON.stringify(params)}` : key) },
    );
    composer.setPlan((p) => ({ ...p, name: "期中" }));
    await composer.exportPdf();
    await composer.savePdf();
    expect(callsOf("copy_exam_pdf")).toEqual([{ libraryRoot: "/lib", sourcePath: "/b/paper.pdf", destinationPath: "/out/期中.pdf" }]);
    const said = 'exam:composer.exportPdfSuccess {"path":"/out/期中.pdf"}';
    expect(toast.mock.calls).toEqual([[{ level: "success", text: said }]]);
    expect(composer.state().notice).toBe(said);
    vi.mocked(deps.saveDialog).mockResolvedValueOnce(null);
    await composer.savePdf();
    copyFails = true;
    await composer.savePdf();
    expect(toast).toHaveBeenCalledTimes(1);
  });

  it("asks before closing over an edited TeX source, then clears the preview session", async () => {
    const { composer, deps, callsOf } = await opened({
      compose_exam: () => ({ examId: "exam-9" }),
      render_exam_pdf: () => ({ pdfPath: "/b/paper.pdf", texSource: "x", durationMs: 1 }),
      read_exam_pdf: () => new ArrayBuffer(1),
    });
    composer.setPlan((p) => ({ ...p, name: "期中" }));
    await composer.exportPdf();
    composer.editTex("y");
    vi.mocked(deps.confirm).mockResolvedValueOnce(false);
    await composer.close();
    expect(deps.onClose).not.toHaveBeenCalled();
    expect(callsOf("clear_exam_preview_session")).toEqual([]);
    await composer.close();
    expect(deps.confirm).toHaveBeenCalledTimes(2);
    expect(deps.onClose).toHaveBeenCalledTimes(1);
    expect(callsOf("clear_exam_preview_session")).toEqual([{ libraryRoot: "/lib", sessionId: composer.sessionId }]);
  });

  it("outside the desktop program keeps the plan in the page's storage and asks the back end nothing", async () => {
    const { composer, calls, store } = setup({}, { shell: false });
    composer.start();
    composer.reloadLists();
    composer.reloadTemplates();
    composer.setPlan((p) => ({ ...p, name: "期中", groups: [{ title: "一", instruction: null, items: [{ qid: "a", score: 5 }] }] }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toEqual([]);
    expect(JSON.parse(store.get(FALLBACK_KEY)!)).toMatchObject({ name: "期中", totalScore: 5 });
    await composer.exportPdf();
    expect(composer.state().error).toEqual({ text: "导出 PDF 需要桌面程序" });
    // The next opening starts from it.
    const again = new ExamComposerController({ ...setup({}, { shell: false }).deps, storage: { getItem: (k) => store.get(k) ?? null, setItem: () => undefined } });
    expect(again.state().plan.name).toBe("期中");
  });
});

describe("the road an exported paper took", () => {
  const named = (qid: string) => `第 3 题（“题干${qid}”）`;
  it.each([
    [{ engine: "typst", engineReason: null, engineDetail: null }, "exam:pdfPreview.roadTypst", ""],
    [{ engine: "xelatex", engineReason: "setting", engineDetail: null }, "exam:pdfPreview.roadSetting", ""],
    [{ engine: "xelatex", engineReason: "bypass", engineDetail: "卷内存在缺题" }, "exam:pdfPreview.roadBypass", "卷内存在缺题"],
    [{ engine: "xelatex", engineReason: "typstFailed", engineDetail: "环境没有闭合：tikzpicture" }, "exam:pdfPreview.roadTypstFailed", "环境没有闭合：tikzpicture"],
    [{ engine: "xelatex", engineReason: "editedSource", engineDetail: null }, "exam:pdfPreview.roadEditedSource", ""],
  ])("%o is told as %s", (r, key, detail) => {
    expect(renderRoad(r, named)).toEqual({ key, params: { detail } });
  });

  // What Typst could not set, in words, in which question by its number and stem; the
  // translator's own message goes to the details.
  it.each([
    ["Typst 装配失败: 题目 q-1 无法转换为 Typst：不支持的正文宏：includegraphics", "q-1", { key: "exam:pdfPreview.typstWhat.picture", params: {} }],
    ["Typst 装配失败: 题目 q-2 无法转换为 Typst：不支持的正文宏：[", "q-2", { key: "exam:pdfPreview.typstWhat.bracket", params: { char: "[" } }],
    ["Typst 装配失败: 题目 q-3 无法转换为 Typst：不支持的正文宏：mid", "q-3", { key: "exam:pdfPreview.typstWhat.macro", params: { name: "mid" } }],
    ["Typst 装配失败: 题目 q-4 无法转换为 Typst：不支持的正文宏：", "q-4", { key: "exam:pdfPreview.typstWhat.backslash", params: {} }],
    ["Typst 装配失败: 题目 q-5 无法转换为 Typst：不支持的正文宏：@", "q-5", { key: "exam:pdfPreview.typstWhat.symbol", params: { char: "@" } }],
    ["Typst 装配失败: 卷头/分组透传字段无法转换为 Typst（与 XeLaTeX 编译失败同语义）：不支持的正文宏：mid", null, { key: "exam:pdfPreview.typstWhat.macro", params: { name: "mid" } }],
  ])("%s says what Typst could not set", (detail, qid, what) => {
    const road = renderRoad({ engine: "xelatex", engineReason: "typstFailed", engineDetail: detail }, named);
    expect(road).toEqual(
      qid ? { key: "exam:pdfPreview.roadTypstCannot", params: { detail, question: named(qid) }, what, details: detail } : { key: "exam:pdfPreview.roadTypstCannotPaper", params: { detail }, what },
    );
  });

  it("reads as one sentence in the catalogue's words", async () => {
    const { createCatalogue } = await import("../i18n/catalogue");
    const i18n = await createCatalogue("zh-CN");
    const road = renderRoad({ engine: "xelatex", engineReason: "typstFailed", engineDetail: "Typst 装配失败: 题目 q-1 无法转换为 Typst：不支持的正文宏：includegraphics" }, named);
    expect(i18n.t(road.key, { ...road.params, what: i18n.t(road.what!.key, road.what!.params) })).toBe("本卷经 XeLaTeX 排版：Typst 排不了第 3 题（“题干q-1”）里的图片");
    const mid = renderRoad({ engine: "xelatex", engineReason: "typstFailed", engineDetail: "Typst 装配失败: 题目 q-3 无法转换为 Typst：不支持的正文宏：mid" }, named);
    expect(i18n.t(mid.key, { ...mid.params, what: i18n.t(mid.what!.key, mid.what!.params) })).toBe("本卷经 XeLaTeX 排版：Typst 排不了第 3 题（“题干q-3”）里的命令 \\mid");
    expect(mid.details).toBe("Typst 装配失败: 题目 q-3 无法转换为 Typst：不支持的正文宏：mid");
  });
});
