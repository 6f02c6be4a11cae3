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

export function useComposerRequest(): ComposerRequest | null {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => current,
  );
}
