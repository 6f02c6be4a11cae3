// Where picked or dropped files go, by the lower-cased extension of their names: workbooks to
// the Excel wizard (one per file), Word documents to `import_word_extract` (one call per file),
// plain texts to one `import_stage_files` call, PDFs and pictures to one `ocr_import_batch`, and
// anything else to the unsupported-types notice. Word and text files are estimated first and,
// above 10 AI windows, imported only when the user agrees. Everything the screen needs (commands,
// toasts, the console, the dialogs) is handed in, so the routing runs without a window.
//
//   await routeFiles(paths, { invoke, libPath, t, toast, warn, aiChoice, confirmWindows, openExcel,
//                             notify, inboxChanged });
import type { i18n as I18n } from "i18next";
import type { AiChoice } from "../../ai/modelChoice";
import { estimateImportWindows, needsWindowConfirm } from "../../ipc/importEstimate";
import { errorDetail } from "../../i18n/errorText";
import { failureCause, failureLines, ocrFailureClass, splitFailure } from "./ocrFailure";
import { stagedNotice, stagedToastText } from "./staged";
import type { Invoke } from "../../ipc/commands";
import type { CandidateQuestion, OcrBatchFileStatus, OcrBatchImportSummary, OcrProvider } from "../../ipc/generated/commands";

export type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface RouteToast {
  level: "error" | "warning" | "success" | "info";
  text: string;
  durationMs?: number;
}

/** How long a failed OCR file stays on screen. */
export const OCR_FAILURE_TOAST_MS = 15000;

export const WORD_EXTENSIONS = ["docx"] as const;
export const TEXT_EXTENSIONS = ["txt", "md", "tex", "kvq"] as const;
export const OCR_EXTENSIONS = ["pdf", "png", "jpg", "jpeg"] as const;
export const EXCEL_EXTENSIONS = ["xlsx"] as const;
/** What the file dialog offers. */
export const PICKABLE_EXTENSIONS: readonly string[] = [...EXCEL_EXTENSIONS, ...WORD_EXTENSIONS, ...TEXT_EXTENSIONS, ...OCR_EXTENSIONS];

export interface Routed {
  excel: string[];
  word: string[];
  text: string[];
  ocr: string[];
  /** The other files' extensions, each once, in the order met ("" for a name without one). */
  unsupported: string[];
}

/** The file's name: what follows the last "/" or "\". */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/** The lower-cased text after the last "." of the file's name; "" when the name has none. */
export function extensionOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

const has = (list: readonly string[], ext: string) => list.includes(ext);

export function routeByExtension(paths: readonly string[]): Routed {
  const out: Routed = { excel: [], word: [], text: [], ocr: [], unsupported: [] };
  for (const p of paths) {
    const ext = extensionOf(p);
    if (has(EXCEL_EXTENSIONS, ext)) out.excel.push(p);
    else if (has(WORD_EXTENSIONS, ext)) out.word.push(p);
    else if (has(TEXT_EXTENSIONS, ext)) out.text.push(p);
    else if (has(OCR_EXTENSIONS, ext)) out.ocr.push(p);
    else if (!out.unsupported.includes(ext)) out.unsupported.push(ext);
  }
  return out;
}

/** The extensions as the notice lists them: ".zip、.rar", a name without one as "(无扩展名)". */
export function unsupportedList(exts: readonly string[]): string {
  return exts.map((e) => (e === "" ? "(无扩展名)" : `.${e}`)).join("、");
}

export { stagedNotice, stagedToastText };

// ---- The OCR provider --------------------------------------------------------------------

export type OcrResolution =
  | { kind: "none" }
  | { kind: "active"; provider: OcrProvider }
  | { kind: "fallback"; provider: OcrProvider; label: string };

function sameOcrProvider(a: OcrProvider | null | undefined, b: OcrProvider | null | undefined): boolean {
  if (!a || !b || a.kind !== b.kind) return false;
  return a.kind !== "custom" || (b.kind === "custom" && a.name === b.name);
}

/**
 * The provider of an OCR import: the library's active one while it is usable, else the default
 * preset (with its notice when the active one was there but is no longer usable); none without
 * a default preset.
 */
export async function resolveOcrProvider(invoke: Invoke, libPath: string): Promise<OcrResolution> {
  const presets = await invoke("ocr_list_presets", {});
  const preset = presets.find((p) => p.is_default && p.provider);
  if (!preset) return { kind: "none" };
  const fallbackTo = preset.provider;
  const settings = await invoke("ocr_settings_get", { libPath });
  const active = settings.active_provider ?? undefined;
  const fallback = (): OcrResolution => ({ kind: "fallback", provider: fallbackTo, label: preset.label ?? fallbackTo.kind });
  if (!active) {
    // A choice the program no longer offers was cleared on reading: say so once.
    return typeof settings.removed_provider_notice === "string" && settings.removed_provider_notice !== "" ? fallback() : { kind: "active", provider: fallbackTo };
  }
  if (sameOcrProvider(active, fallbackTo)) return { kind: "active", provider: active };
  if (active.kind === "custom") {
    const list = await invoke("ocr_custom_list", { libPath });
    const known = list.some((c) => c.name === active.name);
    return known ? { kind: "active", provider: active } : fallback();
  }
  const own = presets.find((p) => sameOcrProvider(p.provider, active));
  if (!own) return fallback();
  if (own.needs_api_key) {
    const stored = await invoke("ocr_key_get_masked", { provider: active });
    if (stored !== true) return fallback();
  }
  return { kind: "active", provider: active };
}

// ---- Routing -----------------------------------------------------------------------------

export interface WindowQuestion {
  files: number;
  windows: number;
  tokens: number;
}

export interface RouteDeps {
  invoke: Invoke;
  libPath: string;
  t: Translate;
  /** The catalogue `t` reads, for failures told in the inbox's words. */
  i18n: I18n;
  toast: (m: RouteToast) => void;
  /** The console's warning (console.warn). */
  warn: (message: string) => void;
  /** The library's AI choice: null when AI is off; a rejection is a failure to resolve it. */
  aiChoice: () => Promise<AiChoice | null>;
  /** Asks whether to go on with an import of many AI windows. */
  confirmWindows: (q: WindowQuestion) => Promise<boolean>;
  openExcel: (path: string) => void;
  /** The desktop notice of the import scene. */
  notify: (n: { title: string; body: string }) => void;
  inboxChanged: () => void;
}

export const ESTIMATE_FAILED_PREFIX = "[import estimateWindows] 预检失败，跳过确认直接 stage：";

function aiArgs(ai: AiChoice | null) {
  return { aiProvider: ai?.provider ?? null, aiModel: ai?.model ?? null, aiApiKey: null };
}

/** Runs the import of `paths`; resolves when every route has answered. */
export async function routeFiles(paths: readonly string[], deps: RouteDeps): Promise<void> {
  const { t, toast } = deps;
  const routed = routeByExtension(paths);
  if (routed.unsupported.length > 0) {
    toast({ level: "warning", text: t("import:dropzone.unsupportedTypes", { types: unsupportedList(routed.unsupported) }) });
  }
  for (const p of routed.excel) deps.openExcel(p);
  const documents = [...routed.word, ...routed.text];
  if (documents.length === 0 && routed.ocr.length === 0) return;

  let ai: AiChoice | null = null;
  try {
    ai = await deps.aiChoice();
  } catch (error) {
    toast({ level: "error", text: t("import:dropzone.aiContextResolveFailed", { error: errorDetail(error) }) });
  }
  await Promise.all([documents.length > 0 ? importDocuments(routed, ai, deps) : undefined, routed.ocr.length > 0 ? importScans(routed.ocr, ai, deps) : undefined]);
}

function announce(candidates: readonly CandidateQuestion[], deps: RouteDeps): void {
  if (candidates.length > 0) {
    deps.toast({ level: "success", text: stagedToastText(deps.t, candidates) });
    deps.notify(stagedNotice(deps.t, candidates));
  }
  deps.inboxChanged();
}

async function importDocuments(routed: Routed, ai: AiChoice | null, deps: RouteDeps): Promise<void> {
  const { invoke, libPath, t, toast } = deps;
  const documents = [...routed.word, ...routed.text];
  try {
    const estimate = await estimateImportWindows(documents, { provider: ai?.provider ?? null, model: ai?.model ?? null }, (args) =>
      invoke("import_estimate_windows", args),
    );
    if (needsWindowConfirm(estimate)) {
      const go = await deps.confirmWindows({ files: documents.length, windows: estimate.totalWindows, tokens: estimate.totalTokens });
      if (!go) return;
    }
  } catch (error) {
    deps.warn(ESTIMATE_FAILED_PREFIX + errorDetail(error));
  }

  const staged: CandidateQuestion[] = [];
  if (routed.text.length > 0) {
    try {
      const reply = await invoke("import_stage_files", { libPath, paths: routed.text, ...aiArgs(ai) });
      staged.push(...reply.candidates);
      for (const f of reply.failures) {
        toast({ level: "error", text: t("import:dropzone.fileImportFailedFriendly", { file: baseName(f.file), reason: f.error }) });
      }
    } catch (error) {
      toast({ level: "error", text: t("import:dropzone.fileImportFailed", { error: errorDetail(error) }) });
    }
  }
  for (const path of routed.word) {
    try {
      staged.push(...(await invoke("import_word_extract", { libPath, path, ...aiArgs(ai) })));
    } catch (error) {
      toast({ level: "error", text: t("import:dropzone.wordImportFailed", { error: `${baseName(path)}：${errorDetail(error)}` }) });
    }
  }
  announce(staged, deps);
}

/** What the toast reads of one file of an `ocr_import_batch` answer. */
type BatchFile = Pick<OcrBatchFileStatus, "filePath" | "status"> &
  Partial<Pick<OcrBatchFileStatus, "candidateCount" | "failedPageCount" | "error" | "alreadyImported">>;

/** The toast of one file of an OCR batch reply: its failed pages, or that it gave nothing new
 *  and why; none for a file done with candidates and no failed page. */
export function ocrFileToast(i18n: I18n, f: BatchFile): RouteToast | undefined {
  const t: Translate = (key, values) => String(i18n.t(key, values ?? {}));
  const file = baseName(f.filePath);
  if (f.status === "done") {
    const failed = f.failedPageCount ?? 0;
    if (failed > 0) return { level: "warning", text: t("import:dropzone.filePagesFailed", { file, count: failed }) };
    // A file that staged nothing would otherwise end the import without a word.
    if (f.candidateCount === 0) return { level: "info", text: t(f.alreadyImported ? "import:dropzone.fileAlreadyImported" : "import:dropzone.fileNothingFound", { file }) };
    return undefined;
  }
  if (f.status !== "failed") return undefined;
  const error = f.error ?? "";
  const cls = ocrFailureClass(...splitFailure(error));
  // A failure of no known class that has a reason of its own is told as the inbox tells the
  // same failure of its pages: the words for its code with the reason after them, never the
  // service's reason alone nor the unknown class.
  const reason =
    cls === "unknown" && failureCause(error)
      ? failureLines(i18n, splitFailure(error)[0], error, { withReason: true }).sentence
      : `${t(`import:dropzone.failure.${cls}.title`)}。${t(`import:dropzone.failure.${cls}.hint`)}`;
  return { level: "error", text: t("import:dropzone.fileImportFailedFriendly", { file, reason }), durationMs: OCR_FAILURE_TOAST_MS };
}

async function importScans(files: string[], ai: AiChoice | null, deps: RouteDeps): Promise<void> {
  const { invoke, libPath, t, toast } = deps;
  if (!ai) {
    toast({ level: "error", text: t("import:dropzone.aiDisabledForOcr") });
    return;
  }
  let reply: OcrBatchImportSummary;
  try {
    const resolved = await resolveOcrProvider(invoke, libPath);
    if (resolved.kind === "none") {
      toast({ level: "error", text: t("import:dropzone.noOcrProviderConfigured") });
      return;
    }
    if (resolved.kind === "fallback") toast({ level: "warning", text: t("import:dropzone.activeOcrProviderFallback", { provider: resolved.label }) });
    reply = await invoke("ocr_import_batch", {
      input: { filePaths: files, libPath, ocrProvider: resolved.provider, ocrApiKey: null, aiProvider: ai.provider, aiModel: ai.model, aiApiKey: null, maxAiWindows: null },
    });
  } catch (error) {
    toast({ level: "error", text: t("import:dropzone.importFailed", { error: errorDetail(error) }) });
    deps.inboxChanged();
    return;
  }
  for (const f of reply.files) {
    const shown = ocrFileToast(deps.i18n, f);
    if (shown) toast(shown);
  }
  announce(reply.candidates, deps);
}
