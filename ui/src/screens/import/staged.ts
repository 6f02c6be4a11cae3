// What the user is told after candidates were staged: one toast (structured questions, raw
// whole-document texts waiting to be restructured, or both), the desktop notice of the import
// scene, and the announcement that the inbox of the library changed.
import { notifications } from "../../shared/backend";
import { notifyScene } from "../../shared/notifications";
import { pageStorage } from "../../shared/storage";
import type { ToastStore } from "../../shared/toasts";
import { notifyInboxChanged } from "./inboxEvents";

type T = (key: string, values?: Record<string, unknown>) => string;

export interface StagedTexts {
  toast: { key: string; values: Record<string, number> };
  notice: { key: string; values: Record<string, number> };
}

const confidenceOf = (c: unknown): number => {
  const v = c && typeof c === "object" ? (c as { confidence?: unknown }).confidence : undefined;
  return typeof v === "number" ? v : Number.NaN;
};

/** The toast and notice texts for staged candidates; raw ones have confidence 0. */
export function stagedTexts(candidates: readonly unknown[]): StagedTexts {
  const raw = candidates.filter((c) => confidenceOf(c) === 0).length;
  const structured = candidates.length - raw;
  if (raw === 0) return { toast: { key: "import:dropzone.stagedToast", values: { count: structured } }, notice: { key: "settings:notifications.sceneImportBody", values: { count: structured } } };
  if (structured === 0) return { toast: { key: "import:dropzone.stagedToastAllRaw", values: { count: raw } }, notice: { key: "settings:notifications.sceneImportBodyAllRaw", values: { count: raw } } };
  return {
    toast: { key: "import:dropzone.stagedToastMixedRaw", values: { structured, raw } },
    notice: { key: "settings:notifications.sceneImportBodyMixedRaw", values: { structured, raw } },
  };
}

/** The staged candidates' toast: all structured, all raw text (confidence 0), or both. */
export function stagedToastText(t: T, candidates: readonly unknown[]): string {
  const { toast } = stagedTexts(candidates);
  return t(toast.key, toast.values);
}

/** The desktop notice of the same candidates. */
export function stagedNotice(t: T, candidates: readonly unknown[]): { title: string; body: string } {
  const { notice } = stagedTexts(candidates);
  return { title: t("settings:notifications.sceneImport"), body: t(notice.key, notice.values) };
}

export function announceStaged(libPath: string, candidates: readonly unknown[], t: T, toasts: ToastStore): void {
  toasts.push({ level: "success", text: stagedToastText(t, candidates) });
  void notifyScene(pageStorage(), notifications, "import", stagedNotice(t, candidates));
  notifyInboxChanged(libPath);
}
