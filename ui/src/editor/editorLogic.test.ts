import { describe, expect, it } from "vitest";
import { createCatalogue, translate } from "../i18n/catalogue";
import { readMetaForm } from "../model/questionSource";
import { readDraft } from "../model/draft";
import { appendTodoLines, lintItemsOf, lintLine, newQuestionTemplate, saveErrorLines, saveErrorText, saveNotes, setMetaField, todoLine } from "./editorLogic";

describe("save status texts", () => {
  it.each([
    [{ skipped: 0, duplicateOf: [] }, []],
    [{ skipped: 2, duplicateOf: [] }, ["同文件 2 题缺 META id 未入索引；跑 kovrin-lint 补齐"]],
    [{ skipped: 0, duplicateOf: ["q-1", "q-2"] }, ["内容与 q-1、q-2 完全重复"]],
    [{ skipped: 1, duplicateOf: ["a", "b", "c", "d", "e", "f", "g"] }, ["同文件 1 题缺 META id 未入索引；跑 kovrin-lint 补齐", "内容与 a、b、c、d、e 等 7 题 完全重复"]],
    [{ skipped: 0, duplicateOf: ["a", "b", "c", "d", "e"] }, ["内容与 a、b、c、d、e 完全重复"]],
    [
      {
        skipped: 0,
        duplicateOf: ["q-2"],
        lintWarnings: [
          { rule: "V-ASSET-EXIST", severity: "warning", line: 7, message: "\\includegraphics 引用的图片缺失：`tri.png`（应在题目目录或 assets/ 下）" },
          { rule: "V-ASSET-EXIST", severity: "warning", line: 0, message: "media 声明的文件缺失：`a.png`（应在题目目录或 assets/ 下）" },
        ],
      },
      ["内容与 q-2 完全重复", "第 7 行：\\includegraphics 引用的图片缺失：`tri.png`（应在题目目录或 assets/ 下）", "media 声明的文件缺失：`a.png`（应在题目目录或 assets/ 下）"],
    ],
    [null, []],
  ])("%j", (reply, notes) => expect(saveNotes(reply)).toEqual(notes));

  it.each([
    ["E-FILE-MISSINGID: 缺少 META id", "保存被拒：缺少 META id"],
    [{ code: "E-FILE-LINT", detail: "E-FILE-LINT: V-ANS 不一致" }, "保存被拒：V-ANS 不一致"],
    ["E-FILE-DISKFULL: no space", "磁盘空间不足，清理后重试。"],
    ["E-FILE-LOCKED: busy", "文件被占用或权限不足。"],
    ["[E-FILE-WRITE] denied", "写入失败，请检查磁盘与权限。"],
    ["E-FILE-INVALID-UTF8: 文件 a 含非 UTF-8 字节", "文件含非 UTF-8 字节（可能是 GBK 或冲突标记），请先用文本编辑器转码为 UTF-8 再保存。"],
    ["E-CMD-IO: 题库尚未加载", "操作失败：题库尚未加载"],
    [{ code: "E_FILE_LOCKED", detail: "x" }, "文件被占用或权限不足。"],
    ["E-CMD-LOCK: 锁", "E-CMD-LOCK: 锁"],
    ["", "未知错误"],
  ])("%j", (error, text) => expect(saveErrorText(error)).toBe(text));

  it.each([
    [
      "a refusal of a text plug-ins rewrote names them first, the refusal on the details line",
      {
        kind: "fileEvent",
        event: "missingId",
        code: "E-FILE-MISSINGID",
        severity: "error",
        detail: "新内容缺 META id（`%% id:`），无法保存为 id=q-1；请补 id 后重试（内容经插件 你好（hello）、b-plug 的 question.beforeSave 钩子改写）",
      },
      {
        text: 'editor:editorView.pluginRewriteRefused {"plugins":"你好（hello）、b-plug"}',
        details: 'editor:editorView.pluginRewriteFindings {"findings":"新内容缺 META id（`%% id:`），无法保存为 id=q-1；请补 id 后重试"}',
      },
    ],
    ["a refusal of the teacher's own text is the save's words", "E-FILE-MISSINGID: 缺少 META id", { text: "保存被拒：缺少 META id" }],
  ])("%s", (_name, error, lines) => {
    const t = (key: string, v?: Record<string, unknown>) => (v ? `${key} ${JSON.stringify(v)}` : key);
    expect(saveErrorLines(error, t)).toEqual(lines);
  });
});

describe("lint findings", () => {
  it("reads the reply and shows each finding with its mark and line", () => {
    const items = lintItemsOf([
      { rule: "V-ANS", severity: "error", line: 6, message: "不一致" },
      { rule: "V-REQ", severity: "warning", line: 0, message: "缺字段" },
      "junk",
    ]);
    expect(items.map(lintLine)).toEqual(["✕ L6 V-ANS 不一致", "! L– V-REQ 缺字段"]);
    expect(lintItemsOf({ not: "a list" })).toEqual([]);
  });
});

describe("media lines", () => {
  it("one line per file, where it was put in words, dedup marked, at the end of the text", async () => {
    const zh = await createCatalogue("zh-CN");
    const t = (key: string) => translate(zh, key);
    const lines = [todoLine(t, "a.png", { placement: "entity" }), todoLine(t, "b.mp3", { placement: "shared", deduped: true })];
    // No word of the store's own ("entity", "shared") reaches the text.
    expect(lines).toEqual(["% TODO 待补充：a.png · 存于本题附件", "% TODO 待补充：b.mp3 · 存于题库共享媒体 · dedup"]);
    expect(appendTodoLines("x\n", lines)).toBe(`x\n${lines[0]}\n${lines[1]}\n`);
    expect(appendTodoLines("x", lines.slice(0, 1))).toBe(`x\n${lines[0]}\n`);
    expect(appendTodoLines("x", [])).toBe("x");
  });
});

describe("the META form's writes", () => {
  it("setting a field rewrites only the META block and keeps unknown keys", () => {
    const text = "%%KOVRIN-META v=0.1\n%% id: q-1\n%% custom: 保留\n%%END-META\n\\begin{question}\n% 注释\n题\n\\end{question}\n";
    const out = setMetaField(text, "subject", "物理");
    expect(out).toBe("%%KOVRIN-META v=0.1\n%% id: q-1\n%% subject: 物理\n%% custom: 保留\n%%END-META\n\\begin{question}\n% 注释\n题\n\\end{question}\n");
    expect(setMetaField(out, "tags", ["a", "b, c"])).toContain('%% tags: [a, "b, c"]');
  });

  it("a text without META gets a block at the top", () => {
    expect(setMetaField("\\begin{question}\n题\n\\end{question}\n", "type", "解答题")).toBe(
      "%%KOVRIN-META v=0.1\n%% type: 解答题\n%%END-META\n\n\\begin{question}\n题\n\\end{question}\n",
    );
  });
});

describe("the new-question template", () => {
  it("is a single choice of the current subject with answer [A], two choices, the first correct", () => {
    const text = newQuestionTemplate("化学");
    expect(readMetaForm(text)).toMatchObject({ type: "单选题", subject: "化学", answer: "[A]" });
    const d = readDraft(text);
    expect(d.mode).toBe("draft");
    if (d.mode === "draft") {
      expect(d.draft.kind).toBe("choice");
      expect(d.draft.choices.map((c) => c.correct)).toEqual([true, false]);
      expect(d.draft.stem).toBe("");
    }
  });
});
