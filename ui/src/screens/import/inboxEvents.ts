// A small module-level signal for "the inbox of this library changed": whatever stages,
// approves or discards a candidate announces it, and every screen that shows the inbox (the
// list, the review pane, the sidebar count) reloads. It is a plain in-memory pub-sub so that
// screens in different parts of the tree need no shared provider.
import { useEffect, useState } from "react";

type Listener = (libPath: string) => void;

const listeners = new Set<Listener>();
const revisions = new Map<string, number>();

/** Announces that the inbox of `libPath` changed. */
export function notifyInboxChanged(libPath: string): void {
  revisions.set(libPath, (revisions.get(libPath) ?? 0) + 1);
  // A listener that unsubscribes (or subscribes another) while being told must not disturb the
  // round: tell a snapshot.
  for (const fn of [...listeners]) {
    try {
      fn(libPath);
    } catch {
      // One faulty listener must not keep the others from hearing about the change.
    }
  }
}

/** Calls `fn` with the library path after each change; answers the unsubscribe function. */
export function subscribeInbox(fn: (libPath: string) => void): () => void {
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}

/** A number that grows each time the inbox of `libPath` is announced as changed (use it as an
 *  effect dependency to reload). Changes of other libraries leave it alone. */
export function useInboxRevision(libPath: string): number {
  const [revision, setRevision] = useState(() => revisions.get(libPath) ?? 0);
  useEffect(() => {
    setRevision(revisions.get(libPath) ?? 0);
    return subscribeInbox((changed) => {
      if (changed === libPath) setRevision(revisions.get(libPath) ?? 0);
    });
  }, [libPath]);
  return revision;
}
