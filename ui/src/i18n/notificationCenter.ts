// The error notification centre: every reported error, newest last, at most 1000 entries (the
// oldest is dropped). Screens watch it with `subscribe`; every change is pushed to them.
//
//   const centre = new NotificationCenter();
//   const off = centre.subscribe((entries) => render(entries));
//   centre.add("diagnostic", error);
import type { AppError } from "./errorText";

export type Channel = "diagnostic" | "problem" | "notification" | "blocking";

export interface NotificationEntry {
  id: string;
  at: number;
  channel: Channel;
  error: unknown;
  read: boolean;
}

export const CENTRE_CAPACITY = 1000;

export class NotificationCenter {
  private entries: NotificationEntry[] = [];
  private counter = 0;
  private readonly watchers = new Set<(entries: readonly NotificationEntry[]) => void>();

  constructor(private readonly now: () => number = Date.now) {}

  /** The entries, oldest first. */
  list(): readonly NotificationEntry[] {
    return this.entries;
  }

  /** Files an error; returns its entry. */
  add(channel: Channel, error: unknown): NotificationEntry {
    const at = this.now();
    this.counter += 1;
    const entry: NotificationEntry = { id: `error-${at}-${this.counter}`, at, channel, error, read: false };
    const kept = this.entries.length >= CENTRE_CAPACITY ? this.entries.slice(this.entries.length - CENTRE_CAPACITY + 1) : this.entries.slice();
    kept.push(entry);
    this.set(kept);
    return entry;
  }

  /** Marks the entries with the given ids as read. */
  markRead(ids: readonly string[]): void {
    const wanted = new Set(ids);
    if (!this.entries.some((e) => wanted.has(e.id) && !e.read)) return;
    this.set(this.entries.map((e) => (wanted.has(e.id) ? { ...e, read: true } : e)));
  }

  markAllRead(): void {
    if (this.entries.every((e) => e.read)) return;
    this.set(this.entries.map((e) => (e.read ? e : { ...e, read: true })));
  }

  clear(): void {
    if (this.entries.length === 0) return;
    this.set([]);
  }

  /** Calls `watcher` with the entries after every change; returns the unsubscribe function. */
  subscribe(watcher: (entries: readonly NotificationEntry[]) => void): () => void {
    this.watchers.add(watcher);
    return () => void this.watchers.delete(watcher);
  }

  private set(entries: NotificationEntry[]): void {
    this.entries = entries;
    for (const w of [...this.watchers]) w(entries);
  }
}

function isPanic(entry: NotificationEntry): boolean {
  return (entry.error as AppError | undefined)?.kind === "panic";
}

/** The blocking entry to show as the modal alert: the first not-panic one not yet acknowledged. */
export function nextBlocking(
  entries: readonly NotificationEntry[],
  acknowledged: ReadonlySet<string>,
): NotificationEntry | undefined {
  return entries.find((e) => e.channel === "blocking" && !isPanic(e) && !acknowledged.has(e.id));
}

/** The panic entry that puts the crash page over the window, if the centre holds one. */
export function crashEntry(entries: readonly NotificationEntry[]): NotificationEntry | undefined {
  return entries.find(isPanic);
}

export type Platform = "windows" | "macos" | "linux" | "unknown";

/** The platform the crash page names, read from the browser's user agent. */
export function platformFromUserAgent(ua: string): Platform {
  if (/windows/i.test(ua)) return "windows";
  if (/mac os|macintosh/i.test(ua)) return "macos";
  if (/linux|x11/i.test(ua)) return "linux";
  return "unknown";
}
