// What the question editor decides without a screen: the status texts of a save, the texts of
// save errors, the lines appended for ingested media, the new-question template and the merge of
// the META form with the structured editor.
import { errorCode, errorDetail } from "../i18n/errorText";
import type { LintItem as LintFinding, MediaIngestResult, SaveQuestionResult } from "../ipc/generated/commands";
import { readMetaForm, writeMetaForm, type MetaFormRecord } from "../model/questionSource";

/** A lint finding as the editor shows it: the two severities it marks, and no line for a
 *  finding of the whole file. */
export type LintItem = Omit<LintFinding, "severity" | "line"> & { severity: "error" | "warning"; line: number | null };

/** The findings of a `lint_text` reply; anything else is no finding. */
export function lintItemsOf(reply: unknown): LintItem[] {
  if (!Array.isArray(reply)) return [];
  return reply.flatMap((r): LintItem[] => {
    if (!r || typeof r !== "object") return [];
    const o = r as Record<string, unknown>;
    const line = typeof o.line === "number" && o.line > 0 ? o.line : null;
    return [{ rule: String(o.rule ?? ""), severity: o.severity === "error" ? "error" : "warning", line, message: String(o.message ?? "") }];
  });
}

/** One finding as the list shows it: mark, line, rule and message. */
export function lintLine(item: LintItem): string {
  return `${item.severity === "error" ? "✕" : "!"} ${item.line === null ? "L–" : `L${item.line}`} ${item.rule} ${item.message}`;
}

export const LINT_UNAVAILABLE_LINE = "— lint 不可用";
export const LINT_FAILED_SUFFIX = "·后端失败";

/** The notes of a successful save: lines without META id, questions of the same content, and
 *  the warnings of the file's place (a picture the paper will not find beside it). */
export function saveNotes(reply: Pick<SaveQuestionResult, "skipped" | "duplicateOf" | "lintWarnings"> | null): string[] {
  const notes: string[] = [];
  const skipped = reply?.skipped ?? 0;
  if (skipped > 0) notes.push(`同文件 ${skipped} 题缺 META id 未入索引；跑 kovrin-lint 补齐`);
  const dups = reply?.duplicateOf ?? [];
  if (dups.length > 0) {
    const more = dups.length > 5 ? ` 等 ${dups.length} 题` : "";
    notes.push(`内容与 ${dups.slice(0, 5).join("、")}${more} 完全重复`);
  }
  for (const w of reply?.lintWarnings ?? []) notes.push(w.line > 0 ? `第 ${w.line} 行：${w.message}` : w.message);
  return notes;
}

const withoutCode = (message: string) => message.replace(/^\[?E-[A-Z0-9-]+\]?[:：]?\s*/, "");

/** The status text of a failed save. */
export function saveErrorText(error: unknown): string {
  const code = errorCode(error)?.replace(/_/g, "-");
  const message = errorDetail(error);
  switch (code) {
    case "E-FILE-MISSINGID":
    case "E-FILE-LINT":
      return `保存被拒：${withoutCode(message)}`;
    case "E-FILE-DISKFULL":
      return "磁盘空间不足，清理后重试。";
    case "E-FILE-LOCKED":
      return "文件被占用或权限不足。";
    case "E-FILE-WRITE":
      return "写入失败，请检查磁盘与权限。";
    case "E-FILE-INVALID-UTF8":
      return "文件含非 UTF-8 字节（可能是 GBK 或冲突标记），请先用文本编辑器转码为 UTF-8 再保存。";
    case "E-CMD-IO":
      return `操作失败：${withoutCode(message)}`;
    default:
      return message.trim() === "" ? "未知错误" : message;
  }
}

// The note the save puts at the end of a refusal of a text that plug-ins rewrote before it was
// saved, naming them (app/save).
const REWRITE_NOTE = /（内容经插件 (.+) 的 question\.beforeSave 钩子改写）$/;

/**
 * A failed save as the status line tells it: its text, and where plug-ins rewrote the refused
 * text, the plug-ins named first in the catalogue's words with what to do, then on a details
 * line the refusal itself, said to be about the text the plug-ins produced: the teacher's own
 * text, on screen, may well have what the refusal finds missing.
 */
export function saveErrorLines(error: unknown, t: (key: string, values?: Record<string, unknown>) => string): { text: string; details?: string } {
  const message = errorDetail(error);
  const note = REWRITE_NOTE.exec(message);
  if (!note) return { text: saveErrorText(error) };
  return { text: t("editor:editorView.pluginRewriteRefused", { plugins: note[1] }), details: t("editor:editorView.pluginRewriteFindings", { findings: withoutCode(message.slice(0, note.index)) }) };
}

export const MEDIA_EXTENSIONS = {
  image: ["png", "jpg", "jpeg", "gif", "svg", "webp", "pdf"],
  audio: ["mp3", "m4a", "wav", "aac", "flac", "ogg"],
  video: ["mp4", "mov", "m4v", "webm", "mkv", "avi"],
};

export const baseName = (path: string) => path.split(/[\\/]/).pop() ?? path;

/** What the comment reads of an `ingest_media` answer. */
export type IngestReply = Pick<MediaIngestResult, "placement"> & Partial<Pick<MediaIngestResult, "deduped">>;

// Where the store put a file, in the teacher's words: beside the question, or in the shared store.
const PLACEMENT_KEYS: Record<IngestReply["placement"], string> = {
  entity: "editor:editorView.placementEntity",
  shared: "editor:editorView.placementShared",
};

/** The comment appended for one ingested file. */
export function todoLine(t: (key: string) => string, fileName: string, reply: IngestReply): string {
  return `% TODO ${t("editor:editorView.todoAnchor")}：${fileName} · ${t(PLACEMENT_KEYS[reply.placement])}${reply.deduped ? " · dedup" : ""}`;
}

/** The text with one line per ingested file at its end. */
export function appendTodoLines(text: string, lines: string[]): string {
  if (lines.length === 0) return text;
  const base = text === "" || text.endsWith("\n") ? text : `${text}\n`;
  return `${base}${lines.join("\n")}\n`;
}

/** The new-question template: a single-choice question of the current subject. */
export function newQuestionTemplate(subject: string): string {
  return writeMetaForm(
    "\\begin{question}\n\n\\begin{choices}\n\\item* \n\\item \n\\end{choices}\n\\end{question}\n",
    { type: "单选题", subject, answer: "[A]", _extra: {} },
  );
}

type MetaValue = string | string[] | undefined;
const same = (a: MetaValue, b: MetaValue) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

/**
 * The META record after the form and the structured editor both edited it from `base`: for
 * each field the side that changed it wins (the editor's change when both did).
 */
export function mergeMeta(base: MetaFormRecord, form: MetaFormRecord, editor: MetaFormRecord): MetaFormRecord {
  const keys = new Set([...Object.keys(base), ...Object.keys(form), ...Object.keys(editor)].filter((k) => k !== "_extra"));
  const out: MetaFormRecord = { _extra: {} };
  const rec = out as unknown as Record<string, MetaValue>;
  const get = (r: MetaFormRecord, k: string) => (r as unknown as Record<string, MetaValue>)[k];
  for (const k of keys) {
    const v = !same(get(editor, k), get(base, k)) ? get(editor, k) : get(form, k);
    if (v !== undefined) rec[k] = v;
  }
  for (const k of new Set([...Object.keys(base._extra), ...Object.keys(form._extra), ...Object.keys(editor._extra)])) {
    const v = editor._extra[k] !== base._extra[k] ? editor._extra[k] : form._extra[k];
    if (v !== undefined) out._extra[k] = v;
  }
  return out;
}

/** The text with one META field set by the form; every other key, known or not, is kept. */
export function setMetaField(text: string, key: string, value: string | string[]): string {
  const record = readMetaForm(text);
  (record as unknown as Record<string, MetaValue>)[key] = value;
  return writeMetaForm(text, record);
}

/** A comma list as the form's array fields take it. */
export const splitList = (s: string) =>
  s
    .split(/[,，]/)
    .map((x) => x.trim())
    .filter((x) => x !== "");
