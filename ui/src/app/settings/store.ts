// A small observable state for the settings tabs' controllers: `state()` and `subscribe` are
// what useSyncExternalStore takes; a change replaces the state object.
export class Observable<S> {
  private current: S;
  private readonly watchers = new Set<() => void>();

  constructor(initial: S) {
    this.current = initial;
  }

  state = (): S => this.current;

  subscribe = (w: () => void): (() => void) => {
    this.watchers.add(w);
    return () => void this.watchers.delete(w);
  };

  protected set(patch: Partial<S>): void {
    this.current = { ...this.current, ...patch };
    for (const w of [...this.watchers]) w();
  }
}

export type Translate = (key: string, values?: Record<string, unknown>) => string;
export type Toast = (t: { level: "error" | "warning" | "success" | "info"; text: string }) => void;

/** The web Clipboard API's text half (the window shell grants no clipboard writes of its own). */
export interface TextClipboard {
  writeText(text: string): Promise<void>;
}

/** The page's clipboard, when the web view offers one. */
export function pageClipboard(): TextClipboard | undefined {
  return typeof navigator !== "undefined" && navigator.clipboard ? navigator.clipboard : undefined;
}
