// The window shell's own facilities the interface uses: file and message dialogs, clipboard
// images, desktop notifications, opening URLs, self-update, relaunch and the version. Each is
// a thin call of a "plugin:<module>|<command>" command; the shell checks it against the window's
// access tables. Outside the shell the browser stands in where it can (confirm box, new tab,
// console, download).
//
//   const dir = await chooseFolder();                  // a path or null
//   if (await confirmDialog("删除这道题？", { okLabel: "删除" })) …
import { invokeQuiet } from "./invoke";
import { getShell, type Shell } from "./shell";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export const DEFAULT_FOLDER_TITLE = "选择题库文件夹";
export const DEFAULT_FILTER_NAME = "文件";

/** Extensions the import drop zone accepts. */
export const IMPORT_EXTENSIONS = ["txt", "md", "tex", "kvq", "xlsx", "docx", "png", "jpg", "jpeg", "pdf"];
export const PACK_EXTENSIONS = ["kvpack"];

function paths(answer: unknown): string[] {
  if (typeof answer === "string") return [answer];
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === "string");
  return [];
}

/** One folder, or null when the dialog was cancelled. */
export async function chooseFolder(title: string = DEFAULT_FOLDER_TITLE, shell: Shell = getShell()): Promise<string | null> {
  const answer = await shell.invoke("plugin:dialog|open", { options: { directory: true, multiple: false, title } });
  return paths(answer)[0] ?? null;
}

/** Chosen files, always as a list (empty when cancelled). */
export async function chooseFiles(
  opts: { multiple: boolean; title?: string; filters?: FileFilter[]; extensions?: string[]; filterName?: string },
  shell: Shell = getShell(),
): Promise<string[]> {
  const filters = opts.filters ?? (opts.extensions ? [{ name: opts.filterName ?? DEFAULT_FILTER_NAME, extensions: opts.extensions }] : []);
  const answer = await shell.invoke("plugin:dialog|open", {
    options: { multiple: opts.multiple, directory: false, title: opts.title, filters },
  });
  return paths(answer);
}

/** A path to save to, or null when cancelled. */
export async function chooseSavePath(
  opts: { defaultPath?: string; filters?: FileFilter[] },
  shell: Shell = getShell(),
): Promise<string | null> {
  const answer = await shell.invoke("plugin:dialog|save", { options: { defaultPath: opts.defaultPath, filters: opts.filters ?? [] } });
  return typeof answer === "string" ? answer : null;
}

export const STANDARD_OK = "Ok";

/**
 * Asks a yes/no question. With an ok or cancel label the dialog shows those two buttons, else
 * the standard OK/Cancel pair; true when the answer is the OK button. Outside the shell the
 * browser's confirm box asks.
 */
export async function confirmDialog(
  message: string,
  opts: { title?: string; kind?: "info" | "warning" | "error"; okLabel?: string; cancelLabel?: string } = {},
  shell: Shell = getShell(),
  browserConfirm: (message: string) => boolean = (m) => window.confirm(m),
): Promise<boolean> {
  if (!shell.present) return browserConfirm(message);
  const custom = opts.okLabel !== undefined || opts.cancelLabel !== undefined;
  const ok = custom ? (opts.okLabel ?? STANDARD_OK) : STANDARD_OK;
  const buttons = custom ? { OkCancelCustom: [ok, opts.cancelLabel ?? "Cancel"] } : "OkCancel";
  const answer = await shell.invoke("plugin:dialog|message", { message, title: opts.title, kind: opts.kind, buttons });
  return answer === ok;
}

/** Copies a PNG picture: bytes → shell image resource → clipboard, the resource closed afterwards. */
export async function copyImage(png: Uint8Array, shell: Shell = getShell()): Promise<void> {
  const rid = await shell.invoke("plugin:image|from_bytes", { bytes: Array.from(png) });
  try {
    await shell.invoke("plugin:clipboard-manager|write_image", { image: rid });
  } finally {
    await shell.invoke("plugin:resources|close", { rid }).catch(() => {});
  }
}

/** Copies text: the web view's own clipboard (the shell grants no text write). */
export async function copyText(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}

export async function notificationPermissionGranted(shell: Shell = getShell()): Promise<boolean> {
  return (await shell.invoke("plugin:notification|is_permission_granted", {})) === true;
}

/** Asks for the permission; true when it was granted. */
export async function requestNotificationPermission(shell: Shell = getShell()): Promise<boolean> {
  return (await shell.invoke("plugin:notification|request_permission", {})) === "granted";
}

export async function sendNotification(title: string, body: string, shell: Shell = getShell()): Promise<void> {
  await shell.invoke("plugin:notification|notify", { options: { title, body } });
}

/** Opens a URL with the system; outside the shell in a new browser tab. */
export async function openUrl(url: string, shell: Shell = getShell(), openTab: (url: string) => void = (u) => void window.open(u, "_blank", "noopener")): Promise<void> {
  if (!shell.present) {
    openTab(url);
    return;
  }
  await shell.invoke("plugin:opener|open_url", { url });
}

export interface UpdateInfo {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
}

export type DownloadProgress = { event: "Started" } | { event: "Finished" };

/** An available update, or null when the program is current. */
export async function checkForUpdate(shell: Shell = getShell()): Promise<UpdateInfo | null> {
  const answer = await shell.invoke("plugin:updater|check", {});
  if (typeof answer !== "object" || answer === null) return null;
  const u = answer as Record<string, unknown>;
  return typeof u.rid === "number" && typeof u.version === "string" ? (answer as UpdateInfo) : null;
}

/** Downloads the update; the bridge carries no byte counts, so progress is its start and end. */
export async function downloadUpdate(update: UpdateInfo, onProgress?: (p: DownloadProgress) => void, shell: Shell = getShell()): Promise<void> {
  onProgress?.({ event: "Started" });
  await shell.invoke("plugin:updater|download", { rid: update.rid });
  onProgress?.({ event: "Finished" });
}

export async function installUpdate(update: UpdateInfo, shell: Shell = getShell()): Promise<void> {
  await shell.invoke("plugin:updater|install", { rid: update.rid });
}

export async function relaunch(shell: Shell = getShell()): Promise<void> {
  await shell.invoke("plugin:process|restart", {});
}

export async function appVersion(shell: Shell = getShell()): Promise<string> {
  return String(await shell.invoke("plugin:app|version", {}));
}

/** The URL under which the web view may load a local file. */
export function localFileUrl(path: string, shell: Shell = getShell()): string {
  return shell.assetUrl(path);
}

/** Saves a question card picture: through the shell's save dialog, or as a browser download. */
export async function saveQuestionCardPng(pngBase64: string, suggestedName: string, shell: Shell = getShell()): Promise<string | null> {
  if (shell.present) return invokeQuiet("save_question_card_png", { pngBase64, suggestedName });
  const a = document.createElement("a");
  a.href = `data:image/png;base64,${pngBase64}`;
  a.download = suggestedName;
  a.click();
  return null;
}
