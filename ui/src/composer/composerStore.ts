// Who opens the exam composer: the basket's "导出组卷" calls openComposer with its question ids
// and the library; the workspace's ComposerHost shows the overlay while it is open.
import { useSyncExternalStore } from "react";

export interface ComposerRequest {
  questionIds: string[];
  libPath: string;
  subject?: string | null;
}

let current: ComposerRequest | null = null;
const listeners = new Set<() => void>();

function emit(): void {
  for (const l of listeners) l();
}

export function openComposer(questionIds: string[], libPath: string, subject?: string | null): void {
  current = { questionIds: [...questionIds], libPath, subject };
  emit();
}

export function closeComposer(): void {
  current = null;
  emit();
}

/** The page event that opens the composer, for callers outside the module graph of the basket
 *  (the window tests drive it this way): detail {questionIds, libPath}. */
export const OPEN_EVENT = "kovrin:open-composer";

if (typeof window !== "undefined") {
  window.addEventListener(OPEN_EVENT, (e) => {
    const d = (e as CustomEvent<unknown>).detail as Partial<ComposerRequest> | null;
    if (d && Array.isArray(d.questionIds) && typeof d.libPath === "string") openComposer(d.questionIds.filter((x): x is string => typeof x === "string"), d.libPath);
  });
}

export function useComposerRequest(): ComposerRequest | null {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => current,
  );
}
