// The automatic saving of an edited pending candidate: a save waits until the text has been
// left alone for a while, saves run one after another in the order of the edits, and an
// approval first flushes the waiting save and learns whether every save went through, so a
// candidate is never approved with an older text than the one on screen.
//
//   const saver = new PendingSaver((tex) => invoke("import_update_pending", { libPath, itemId, tex }), onError);
//   saver.edit(text);                  // saved 400 ms after the last edit
//   if (await saver.flush()) approve();
export const AUTOSAVE_MS = 400;

export interface SaverTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const REAL_TIMERS: SaverTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class PendingSaver {
  private waiting: { text: string; handle: unknown } | null = null;
  private chain: Promise<void> = Promise.resolve();
  // Whether the last save that ran failed; a later success clears it.
  private failed = false;
  private closed = false;

  constructor(
    private readonly save: (text: string) => Promise<unknown>,
    private readonly onError: (error: unknown) => void,
    private readonly timers: SaverTimers = REAL_TIMERS,
    private readonly delay: number = AUTOSAVE_MS,
  ) {}

  /** A new text: the waiting save (if any) is replaced and the delay starts again. */
  edit(text: string): void {
    if (this.closed) return;
    if (this.waiting) this.timers.clear(this.waiting.handle);
    const handle = this.timers.set(() => this.run(), this.delay);
    this.waiting = { text, handle };
  }

  /** Whether a save waits for its delay. */
  get dirty(): boolean {
    return this.waiting !== null;
  }

  /** Runs a waiting save now and waits for every save begun; true when the last one succeeded. */
  async flush(): Promise<boolean> {
    if (this.waiting) {
      this.timers.clear(this.waiting.handle);
      this.run();
    }
    await this.chain;
    return !this.failed;
  }

  /** Drops a waiting save (the pane moved to another item); running saves still end. */
  close(): void {
    if (this.waiting) this.timers.clear(this.waiting.handle);
    this.waiting = null;
    this.closed = true;
  }

  private run(): void {
    const waiting = this.waiting;
    if (!waiting) return;
    this.waiting = null;
    this.chain = this.chain.then(() =>
      this.save(waiting.text).then(
        () => {
          this.failed = false;
        },
        (error: unknown) => {
          this.failed = true;
          this.onError(error);
        },
      ),
    );
  }
}
