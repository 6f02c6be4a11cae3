// Changes of the review inbox (something staged, approved or discarded), announced by whoever
// made them and followed by the screens that show the inbox: a module-level publish/subscribe
// with one revision counter per library.
//
//   notifyInboxChanged(libPath);                 // after a staging call answered
//   const revision = useInboxRevision(libPath);  // in a screen: reload when it changes
import { useCallback, useSyncExternalStore } from "react";

const listeners = new Set<(libPath: string) => void>();
const revisions = new Map<string, number>();

export function notifyInboxChanged(libPath: string): void {
  revisions.set(libPath, (revisions.get(libPath) ?? 0) + 1);
  for (const fn of [...listeners]) fn(libPath);
}

export function subscribeInbox(fn: (libPath: string) => void): () => void {
  listeners.add(fn);
  return () => void listeners.delete(fn);
}

export function useInboxRevision(libPath: string): number {
  const subscribe = useCallback((onChange: () => void) => subscribeInbox((changed) => changed === libPath && onChange()), [libPath]);
  return useSyncExternalStore(subscribe, () => revisions.get(libPath) ?? 0);
}
