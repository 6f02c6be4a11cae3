import { describe, expect, it } from "vitest";
import type { CommandArgMap, CommandName, CommandResult } from "../../ipc/commands";
import type { OcrCustomProviderConfig, OcrProvider, OcrProviderPreset, OcrSettings } from "../../ipc/generated/commands";
import { FakeBackend, type CommandHandlers } from "../../ipc/testing/fakeInvoke";
import { candidateQuestion } from "../../ipc/testing/records";
import { createCatalogue, translate } from "../../i18n/catalogue";
import { failureCause, failureLines, OCR_FAILURE_CLASSES, ocrFailureClass, splitFailure, type OcrFailureClass } from "./ocrFailure";
import {
  ESTIMATE_FAILED_PREFIX,
  OCR_FAILURE_TOAST_MS,
  extensionOf,
  ocrFileToast,
  resolveOcrProvider,
  routeByExtension,
  routeFiles,
  stagedToastText,
  type RouteDeps,
  type RouteToast,
  type WindowQuestion,
} from "./routing";

const zh = await createCatalogue("zh-CN");
const t = (key: string, values?: Record<string, unknown>) => translate(zh, key, values);

const LIB = "/home/t/高一.library";
const AI = { provider: { kind: "deep_seek" as const }, model: "deepseek-v4-pro" };
const MINERU: OcrProvider = { kind: "mineru_saas" };
const preset = (provider: OcrProvider, ident: string, label: string, needs_api_key: boolean, is_default: boolean): OcrProviderPreset => ({
  provider, ident, label, needs_api_key, is_default,
  region: "国内", execution: provider.kind === "custom" ? "custom" : "cloud", api_format: provider.kind === "mathpix" ? "mathpix" : "mineru_compatible",
  supports_math: true, supports_tables: true, cost_hint: "", note: "",
});
const PRESETS = [
  preset(MINERU, "mineru_saas", "MinerU SaaS", true, true),
  preset({ kind: "mathpix" }, "mathpix", "Mathpix", true, false),
  preset({ kind: "custom", name: "Custom" }, "custom:custom", "自定义", false, false),
];

/** A command's answer: the reply itself or one made from the arguments; an Error rejects. */
type Answers = { [N in CommandName]?: CommandResult<N> | Error | ((args: CommandArgMap[N]) => CommandResult<N> | Error) };

/** A back end that records every call and answers from a table (an Error rejects). */
function fakeBackEnd(answers: Answers) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const handlers: Record<string, (args: unknown) => unknown> = {};
  for (const [name, a] of Object.entries(answers)) {
    handlers[name] = (args) => {
      const v = typeof a === "function" ? (a as (x: unknown) => unknown)(args) : a;
      if (v instanceof Error) throw v;
      return v;
    };
  }
  const back = new FakeBackend(handlers as CommandHandlers, {
    before: (name, args) => {
      calls.push({ name, args });
      if (!(name in answers)) throw new Error(`unexpected command ${name}`);
    },
  });
  return { calls, invoke: back.invoke, names: () => calls.map((c) => c.name) };
}

const cand = (id: string, confidence: number) => candidateQuestion({ item_id: id, confidence, tex: "x" });

const ANSWERS: Answers = {
  import_estimate_windows: ({ paths }) => paths.map((file) => ({ file, window_count: 2, estimated_tokens: 8000 })),
  import_word_extract: ({ path }) => [cand(`w-${path}`, 0.9)],
  import_stage_files: ({ paths }) => ({ candidates: paths.map((p) => cand(`t-${p}`, 0)), failures: [] }),
  ocr_list_presets: PRESETS,
  ocr_settings_get: { active_provider: null },
  ocr_custom_list: [],
  ocr_key_get_masked: false,
  ocr_import_batch: ({ input }) => ({
    batchId: "b1",
    files: input.filePaths.map((filePath) => ({ filePath, status: "done", candidateCount: 1, failedPageCount: 0, error: null, alreadyImported: false })),
    candidates: [cand("o-1", 0.8)],
  }),
};

function harness(overrides: Answers = {}, opts: { ai?: () => Promise<typeof AI | null>; confirm?: boolean } = {}) {
  const back = fakeBackEnd({ ...ANSWERS, ...overrides });
  const toasts: RouteToast[] = [];
  const warnings: string[] = [];
  const asked: WindowQuestion[] = [];
  const excel: string[] = [];
  const notices: { title: string; body: string }[] = [];
  let aiAsked = 0;
  let inboxChanges = 0;
  const deps: RouteDeps = {
    invoke: back.invoke,
    libPath: LIB,
    t,
    i18n: zh,
    toast: (m) => toasts.push(m),
    warn: (m) => warnings.push(m),
    aiChoice: () => {
      aiAsked += 1;
      return opts.ai ? opts.ai() : Promise.resolve(AI);
    },
    confirmWindows: async (q) => {
      asked.push(q);
      return opts.confirm ?? true;
    },
    openExcel: (p) => excel.push(p),
    notify: (n) => notices.push(n),
    inboxChanged: () => void (inboxChanges += 1),
  };
  return { back, deps, toasts, warnings, asked, excel, notices, aiAsked: () => aiAsked, inboxChanges: () => inboxChanges };
}

describe("extensions", () => {
  it.each([
    ["/a/卷一.XLSX", "xlsx"],
    ["C:\\卷\\二.Docx", "docx"],
    ["/a/b.tar.gz", "gz"],
    ["/a.d/README", ""],
    ["/a/.hidden", "hidden"],
    ["/a/scan.JPEG", "jpeg"],
  ])("%s → %s", (path, ext) => {
    expect(extensionOf(path)).toBe(ext);
  });

  it("sorts the files into the routes and lists each other extension once", () => {
    expect(
      routeByExtension(["/a/1.xlsx", "/a/2.docx", "/a/3.txt", "/a/4.MD", "/a/5.tex", "/a/6.kvq", "/a/7.pdf", "/a/8.PNG", "/a/9.jpg", "/a/10.jpeg", "/a/11.zip", "/a/12.ZIP", "/a/13", "/a/14.xls"]),
    ).toEqual({
      excel: ["/a/1.xlsx"],
      word: ["/a/2.docx"],
      text: ["/a/3.txt", "/a/4.MD", "/a/5.tex", "/a/6.kvq"],
      ocr: ["/a/7.pdf", "/a/8.PNG", "/a/9.jpg", "/a/10.jpeg"],
      unsupported: ["zip", "", "xls"],
    });
  });
});

describe("routing", () => {
  it("one workbook, two documents and one PDF: a wizard, two Word imports and one OCR batch", async () => {
    const h = harness();
    await routeFiles(["/d/表.xlsx", "/d/一.docx", "/d/二.docx", "/d/扫描.pdf"], h.deps);
    expect(h.excel).toEqual(["/d/表.xlsx"]);
    expect(h.aiAsked()).toBe(1);
    const names = h.back.names();
    expect(names.filter((n) => n === "import_estimate_windows")).toHaveLength(1);
    expect(h.back.calls.find((c) => c.name === "import_estimate_windows")?.args).toEqual({ paths: ["/d/一.docx", "/d/二.docx"], aiProvider: AI.provider, aiModel: AI.model });
    expect(h.back.calls.filter((c) => c.name === "import_word_extract").map((c) => c.args)).toEqual([
      { libPath: LIB, path: "/d/一.docx", aiProvider: AI.provider, aiModel: AI.model, aiApiKey: null },
      { libPath: LIB, path: "/d/二.docx", aiProvider: AI.provider, aiModel: AI.model, aiApiKey: null },
    ]);
    expect(names).not.toContain("import_stage_files");
    const batches = h.back.calls.filter((c) => c.name === "ocr_import_batch");
    expect(batches).toHaveLength(1);
    expect(batches[0].args).toEqual({
      input: { filePaths: ["/d/扫描.pdf"], libPath: LIB, ocrProvider: MINERU, ocrApiKey: null, aiProvider: AI.provider, aiModel: AI.model, aiApiKey: null, maxAiWindows: null },
    });
    // One toast per route that staged, each with its desktop notice; the inbox is told each time.
    expect(h.toasts.map((x) => x.text).sort()).toEqual(["已暂存 1 道题目，请在收件箱审核", "已暂存 2 道题目，请在收件箱审核"]);
    expect(h.notices).toHaveLength(2);
    expect(h.notices[0].title).toBe("导入完成");
    expect(h.inboxChanges()).toBe(2);
  });

  it("text files go in one staging call with all of them", async () => {
    const h = harness();
    await routeFiles(["/d/a.txt", "/d/b.md", "/d/c.TEX", "/d/d.kvq"], h.deps);
    const staged = h.back.calls.filter((c) => c.name === "import_stage_files");
    expect(staged.map((c) => c.args)).toEqual([{ libPath: LIB, paths: ["/d/a.txt", "/d/b.md", "/d/c.TEX", "/d/d.kvq"], aiProvider: AI.provider, aiModel: AI.model, aiApiKey: null }]);
    expect(h.toasts.map((x) => x.text)).toEqual(["已暂存 4 项原文，请在收件箱整理"]);
    expect(h.notices).toEqual([{ title: "导入完成", body: "已暂存 4 项原文，等待整理" }]);
  });

  it("an unknown extension alone gives only the unsupported-types toast", async () => {
    const h = harness();
    await routeFiles(["/d/资料.zip", "/d/b.rar", "/d/c.zip"], h.deps);
    expect(h.back.calls).toEqual([]);
    expect(h.aiAsked()).toBe(0);
    expect(h.toasts).toEqual([{ level: "warning", text: "不支持的文件类型：.zip、.rar" }]);
    expect(h.notices).toEqual([]);
    expect(h.inboxChanges()).toBe(0);
  });

  it.each([
    // windows per file × files, whether asked
    [5, 2, false],
    [5, 3, true],
    [11, 1, true],
    [10, 1, false],
  ])("%i windows in each of %i files: asked %s", async (perFile, files, ask) => {
    const h = harness({
      import_estimate_windows: ({ paths }) => paths.map((file) => ({ file, window_count: perFile, estimated_tokens: perFile * 4000 })),
    });
    const paths = Array.from({ length: files }, (_, i) => `/d/${i}.docx`);
    await routeFiles(paths, h.deps);
    expect(h.asked).toEqual(ask ? [{ files, windows: perFile * files, tokens: perFile * files * 4000 }] : []);
    expect(h.back.names().filter((n) => n === "import_word_extract")).toHaveLength(files);
  });

  it("declining many windows stops the documents and texts only", async () => {
    const h = harness(
      { import_estimate_windows: [{ file: "a", window_count: 8, estimated_tokens: 32000 }, { file: "b", window_count: 4, estimated_tokens: 16000 }] },
      { confirm: false },
    );
    await routeFiles(["/d/a.docx", "/d/b.txt", "/d/c.pdf", "/d/d.xlsx"], h.deps);
    expect(h.asked).toEqual([{ files: 2, windows: 12, tokens: 48000 }]);
    const names = h.back.names();
    expect(names).not.toContain("import_word_extract");
    expect(names).not.toContain("import_stage_files");
    expect(names.filter((n) => n === "ocr_import_batch")).toHaveLength(1);
    expect(h.excel).toEqual(["/d/d.xlsx"]);
    expect(h.toasts.map((x) => x.text)).toEqual(["已暂存 1 道题目，请在收件箱审核"]);
  });

  it("a failed estimate is logged and the import goes on without asking", async () => {
    const h = harness({
      import_estimate_windows: () => {
        throw { kind: "command", code: "E-CMD-IMPORT-WORD_PARSE", detail: "docx 损坏" };
      },
    });
    await routeFiles(["/d/a.docx"], h.deps);
    expect(h.warnings).toEqual([ESTIMATE_FAILED_PREFIX + "docx 损坏"]);
    expect(ESTIMATE_FAILED_PREFIX).toBe("[import estimateWindows] 预检失败，跳过确认直接 stage：");
    expect(h.asked).toEqual([]);
    expect(h.back.calls.filter((c) => c.name === "import_word_extract").map((c) => c.args.path)).toEqual(["/d/a.docx"]);
  });

  it("a failure to resolve the AI choice is reported; documents go without AI, scans not at all", async () => {
    const h = harness({}, { ai: () => Promise.reject(new Error("Ollama 不可用：没有可用模型")) });
    await routeFiles(["/d/a.docx", "/d/b.pdf"], h.deps);
    expect(h.toasts[0]).toEqual({ level: "error", text: "无法准备 AI 设置：Ollama 不可用：没有可用模型" });
    expect(h.back.calls.find((c) => c.name === "import_word_extract")?.args).toMatchObject({ aiProvider: null, aiModel: null });
    expect(h.back.calls.find((c) => c.name === "import_estimate_windows")?.args).toMatchObject({ aiProvider: null, aiModel: null });
    expect(h.back.names()).not.toContain("ocr_import_batch");
    expect(h.toasts.map((x) => x.text)).toContain("识别图片需要开启 AI 功能");
  });

  it("without AI the scans are refused and nothing about OCR is asked", async () => {
    const h = harness({}, { ai: () => Promise.resolve(null) });
    await routeFiles(["/d/b.png"], h.deps);
    expect(h.back.calls).toEqual([]);
    expect(h.toasts).toEqual([{ level: "error", text: "识别图片需要开启 AI 功能" }]);
  });

  it("without a default preset the scans are refused", async () => {
    const h = harness({ ocr_list_presets: PRESETS.map((p) => ({ ...p, is_default: false })) });
    await routeFiles(["/d/b.png"], h.deps);
    expect(h.back.names()).not.toContain("ocr_import_batch");
    expect(h.toasts).toEqual([{ level: "error", text: "未配置识别服务，请在设置中配置" }]);
  });

  it("failed files of the staging call and Word documents are named", async () => {
    const h = harness({
      import_stage_files: { candidates: [cand("t1", 0.9)], failures: [{ file: "/d/坏.txt", error: "不是 UTF-8 文本" }] },
      import_word_extract: () => new Error("E-CMD-IMPORT-WORD_PARSE: 读不了"),
    });
    await routeFiles(["/d/坏.txt", "/d/好.txt", "/d/卷.docx"], h.deps);
    expect(h.toasts.map((x) => [x.level, x.text])).toEqual([
      ["error", "坏.txt 导入失败：不是 UTF-8 文本"],
      ["error", "Word 文档导入失败：卷.docx：E-CMD-IMPORT-WORD_PARSE: 读不了"],
      ["success", "已暂存 1 道题目，请在收件箱审核"],
    ]);
  });

  it("per-file OCR replies: failed pages warn with the count, a failed file is an error for 15 s", async () => {
    const h = harness({
      ocr_import_batch: {
        batchId: "b",
        files: [
          { filePath: "/d/一.pdf", status: "done", candidateCount: 3, failedPageCount: 2, error: null, alreadyImported: false },
          { filePath: "/d/二.pdf", status: "failed", candidateCount: 0, failedPageCount: 0, error: "E-CMD-OCR-FAILED: E-CMD-OCR-TIMEOUT: 等待识别结果超时", alreadyImported: false },
          { filePath: "/d/三.pdf", status: "done", candidateCount: 1, failedPageCount: 0, error: null, alreadyImported: false },
        ],
        candidates: [cand("a", 0.9), cand("b", 0), cand("c", 0.8), cand("d", 0.7)],
      },
    });
    await routeFiles(["/d/一.pdf", "/d/二.pdf", "/d/三.pdf"], h.deps);
    expect(h.toasts).toEqual([
      { level: "warning", text: "一.pdf 有 2 页识别失败" },
      { level: "error", text: "二.pdf 导入失败：识别超时。请稍后重试，或拆分较大的文件", durationMs: OCR_FAILURE_TOAST_MS },
      { level: "success", text: "已暂存 3 道题目和 1 项原文" },
    ]);
    expect(OCR_FAILURE_TOAST_MS).toBe(15000);
    expect(h.notices).toEqual([{ title: "导入完成", body: "已暂存 3 道题目和 1 项原文" }]);
  });

  it("a failed batch call is an error toast and the inbox reloads", async () => {
    const h = harness({ ocr_import_batch: () => new Error("E-CMD-LOCK: 题库被占用") });
    await routeFiles(["/d/一.pdf"], h.deps);
    expect(h.toasts).toEqual([{ level: "error", text: "导入失败：E-CMD-LOCK: 题库被占用" }]);
    expect(h.inboxChanges()).toBe(1);
  });
});

describe("the OCR provider", () => {
  const CUSTOM: OcrProvider = { kind: "custom", name: "本地 MinerU" };
  const custom = (name: string, ident: string): OcrCustomProviderConfig => ({ name, ident, base_url: "http://127.0.0.1:8000", api_format: "mineru_compatible" });
  it.each<[string, OcrSettings, OcrCustomProviderConfig[], boolean, unknown]>([
    ["no choice: the default, no notice", { active_provider: null }, [], false, { kind: "active", provider: MINERU }],
    ["the default itself", { active_provider: MINERU }, [], false, { kind: "active", provider: MINERU }],
    ["an existing custom provider", { active_provider: CUSTOM }, [custom("本地 MinerU", "custom:mineru")], false, { kind: "active", provider: CUSTOM }],
    ["a custom provider that is gone", { active_provider: CUSTOM }, [custom("别的", "custom:x")], false, { kind: "fallback", provider: MINERU, label: "MinerU SaaS" }],
    ["a preset needing a key without one", { active_provider: { kind: "mathpix" } }, [], false, { kind: "fallback", provider: MINERU, label: "MinerU SaaS" }],
    ["a preset needing a key with one", { active_provider: { kind: "mathpix" } }, [], true, { kind: "active", provider: { kind: "mathpix" } }],
    ["a removed provider", { active_provider: null, removed_provider_notice: "paddle" }, [], false, { kind: "fallback", provider: MINERU, label: "MinerU SaaS" }],
  ])("%s", async (_name, settings, customs, key, want) => {
    const back = fakeBackEnd({ ocr_list_presets: PRESETS, ocr_settings_get: settings, ocr_custom_list: customs, ocr_key_get_masked: key });
    expect(await resolveOcrProvider(back.invoke, LIB)).toEqual(want);
    if (JSON.stringify(settings).includes("mathpix")) expect(back.calls.find((c) => c.name === "ocr_key_get_masked")?.args).toEqual({ provider: { kind: "mathpix" } });
  });

  it("the fallback's notice precedes the batch, which uses the default preset", async () => {
    const h = harness({ ocr_settings_get: { active_provider: CUSTOM }, ocr_custom_list: [] });
    await routeFiles(["/d/一.jpg"], h.deps);
    expect(h.toasts[0]).toEqual({ level: "warning", text: "当前识别服务不可用，已改用 MinerU SaaS" });
    expect(h.back.calls.find((c) => c.name === "ocr_import_batch")?.args).toMatchObject({ input: { ocrProvider: MINERU } });
  });
});

describe("staged toast", () => {
  it.each([
    [[0.9, 0.5], "已暂存 2 道题目，请在收件箱审核"],
    [[0, 0, 0], "已暂存 3 项原文，请在收件箱整理"],
    [[0.9, 0, 0.01], "已暂存 2 道题目和 1 项原文"],
  ])("%j → %s", (confidences, want) => {
    expect(stagedToastText(t, confidences.map((c, i) => cand(String(i), c)))).toBe(want);
  });
});

describe("OCR failure classes", () => {
  const table: [string | undefined, string, OcrFailureClass][] = [
    ["E-CMD-OCR-FAILED", "E-CMD-OCR-RUNNER-LEASE-LOST: 分页 runner lease 已失效", "leaseLost"],
    ["E-CMD-OCR-RUNNER-LEASE-LOST", "", "leaseLost"],
    ["E-CMD-OCR-FAILED", "E-CMD-OCR-LEASE: 这份文档正在由另一个恢复 worker OCR", "alreadyRunning"],
    ["E-CMD-OCR-FAILED", "E-CMD-OCR-PAGE-LEASE: 页组正在由另一个恢复 worker 处理", "alreadyRunning"],
    ["E-CMD-OCR-RUNNER-LEASE", "此 OCR job 正在由另一个导入任务处理", "alreadyRunning"],
    // only the whole code: a longer code that starts the same is not it
    ["E-CMD-OCR-FAILED", "E-CMD-OCR-LEASEX: x", "unknown"],
    ["E-CMD-OCR-AI-BUDGET", "AI 调用次数已达上限", "budgetExhausted"],
    ["E-CMD-OCR-FAILED", "E-CMD-OCR-TIMEOUT: 等待识别结果超时", "ocrTimeout"],
    ["E-CMD-OCR-AI-SPLIT", "E-EXT-AI-401: denied", "aiKeyInvalid"],
    ["E-CMD-OCR-AI_SPLIT", "E-EXT-AI-429: slow down", "aiQuota"],
    ["E-CMD-OCR-AI-SPLIT", "E-EXT-AI-QUOTA", "aiQuota"],
    ["E-CMD-OCR-AI-SPLIT", "E-EXT-AI-TIMEOUT: 401 in the text does not count before the code", "network"],
    ["E-CMD-OCR-AI-SPLIT", "E-EXT-AI-NETWORK", "network"],
    ["E-CMD-OCR-AI-SPLIT", "HTTP 403 Forbidden", "aiKeyInvalid"],
    ["E-CMD-OCR-AI-SPLIT", "Invalid API key provided", "aiKeyInvalid"],
    ["E-CMD-OCR-AI-SPLIT", "密钥无效", "aiKeyInvalid"],
    ["E-CMD-OCR-AI-SPLIT", "Authentication failed", "aiKeyInvalid"],
    ["E-CMD-OCR-AI-SPLIT", "Insufficient Balance", "aiQuota"],
    ["E-CMD-OCR-AI-SPLIT", "账户余额不足", "aiQuota"],
    ["E-CMD-OCR-AI-SPLIT", "Too Many Requests", "aiQuota"],
    ["E-CMD-OCR-AI-SPLIT", "触发速率限制", "aiQuota"],
    ["E-CMD-OCR-AI-SPLIT", "模型返回的 JSON 不完整", "aiSplitFailed"],
    ["E-CMD-OCR-PROVIDER", "MinerU 返回 401 Unauthorized", "ocrKeyInvalid"],
    ["E-CMD-OCR-COVERAGE", "本月额度已用完", "ocrQuota"],
    ["E-CMD-OCR-PROVIDER", "rate limit exceeded", "ocrQuota"],
    ["E-CMD-OCR-FAILED", "E-CMD-OCR-PROVIDER: 请求发送失败：dns error", "network"],
    ["E-CMD-OCR-FAILED", "error sending request for url", "network"],
    ["E-CMD-OCR-FAILED", "connection refused", "network"],
    ["E-CMD-OCR-FAILED", "zip 条目 full.md 缺失", "ocrResultUnreadable"],
    ["E-CMD-OCR-STAGE", "content_list.json 没有 page_idx", "ocrResultUnreadable"],
    ["E-CMD-OCR-FAILED", "结果解析失败", "ocrResultUnreadable"],
    ["E-CMD-OCR-FAILED", "读文件失败：没有那个文件", "unknown"],
    ["E-CMD-IO", "timeout", "unknown"],
    [undefined, "something broke", "unknown"],
  ];

  it.each(table)("%s %s → %s", (code, message, want) => {
    expect(ocrFailureClass(code, message)).toBe(want);
  });

  it("the table reaches every class, and every class has a title and a hint", () => {
    expect(new Set(table.map((r) => r[2]))).toEqual(new Set(OCR_FAILURE_CLASSES));
    for (const cls of OCR_FAILURE_CLASSES) {
      for (const part of ["title", "hint"]) expect(t(`import:dropzone.failure.${cls}.${part}`)).not.toContain("dropzone");
    }
  });

  it("a batch file's text is split at its leading code", () => {
    expect(splitFailure("E-CMD-OCR-FAILED: E-CMD-OCR-TIMEOUT: 超时")).toEqual(["E-CMD-OCR-FAILED", "E-CMD-OCR-TIMEOUT: 超时"]);
    expect(splitFailure("没有代码")).toEqual([undefined, "没有代码"]);
    expect(ocrFileToast(zh, { filePath: "/x/卷.pdf", status: "failed", error: "E-CMD-OCR-FAILED: E-CMD-OCR-AI-SPLIT: E-EXT-AI-429" })).toEqual({
      level: "error",
      text: "卷.pdf 导入失败：AI 额度已用尽。请充值或更换 AI 服务",
      durationMs: 15000,
    });
    expect(ocrFileToast(zh, { filePath: "/x/卷.pdf", status: "done", failedPageCount: 0 })).toBeUndefined();
  });

  it.each<[string, { candidateCount: number; failedPageCount: number; alreadyImported?: boolean }, RouteToast | undefined]>([
    ["imported before: nothing new, and where its questions are", { candidateCount: 0, failedPageCount: 0, alreadyImported: true }, { level: "info", text: "卷.pdf 没有新的题目：此文件之前已导入过，题目已在收件箱或题库中" }],
    ["read, but no question in it", { candidateCount: 0, failedPageCount: 0, alreadyImported: false }, { level: "info", text: "卷.pdf 中没有识别出题目" }],
    ["failed pages are told first", { candidateCount: 0, failedPageCount: 2, alreadyImported: false }, { level: "warning", text: "卷.pdf 有 2 页识别失败" }],
    ["candidates staged: the staged toast says it", { candidateCount: 3, failedPageCount: 0, alreadyImported: false }, undefined],
  ])("a file done with nothing new says so (%s)", (_name, counts, toast) => {
    expect(ocrFileToast(zh, { filePath: "/x/卷.pdf", status: "done", error: null, ...counts })).toEqual(toast);
  });

  it.each([
    [
      "a content list that leaves out a page",
      "E-CMD-OCR-FAILED: OCR 识别失败：E-CMD-OCR-COVERAGE: OCR content-list 页面覆盖不完整：期望 2 页连续覆盖，实际索引 [0]",
      "OCR content-list 页面覆盖不完整：期望 2 页连续覆盖，实际索引 [0]",
      "识别结果与原文件对不上，请重试或换一个识别服务（原因：OCR content-list 页面覆盖不完整：期望 2 页连续覆盖，实际索引 [0]）",
    ],
    [
      "a missing key",
      "E-CMD-OCR-PROVIDER: OCR provider 错误：MinerU 需要 API key（Token），请在设置中配置",
      "MinerU 需要 API key（Token），请在设置中配置",
      "识别服务出错，请在设置的 OCR 页检查服务与密钥后重试（原因：MinerU 需要 API key（Token），请在设置中配置）",
    ],
    ["a nested one", "E-CMD-OCR-FAILED: OCR 识别失败：E-CMD-OCR-PROVIDER: OCR provider 错误：服务返回 418", "服务返回 418", "识别服务出错，请在设置的 OCR 页检查服务与密钥后重试（原因：服务返回 418）"],
    ["plain text", "磁盘已满", "磁盘已满", "磁盘已满"],
  ])("a failure of no known class is told in the inbox's words for it (%s)", (_name, error, cause, words) => {
    expect(failureCause(error)).toBe(cause);
    expect(failureLines(zh, splitFailure(error)[0], error, { withReason: true }).sentence).toBe(words);
    expect(ocrFileToast(zh, { filePath: "/x/卷.pdf", status: "failed", error })).toEqual({ level: "error", text: `卷.pdf 导入失败：${words}`, durationMs: 15000 });
  });

  it("a failure with nothing to tell is the unknown class's title and hint", () => {
    expect(failureCause("E-CMD-OCR-UNKNOWN: OCR 未知错误：")).toBe("");
    expect(ocrFileToast(zh, { filePath: "/x/卷.pdf", status: "failed", error: "E-CMD-OCR-UNKNOWN: OCR 未知错误：" })!.text).toBe("卷.pdf 导入失败：导入出现未知错误。请重试，或导出日志联系支持");
  });
});
