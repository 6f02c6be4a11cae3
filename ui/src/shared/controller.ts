// What a screen's controller is made of: an observable state, which the view reads with
// useSyncExternalStore and which only the controller changes, and the texts and toasts the view
// hands it. The controller holds the screen's state and its calls of the back end; the view draws
// the state and forwards the user's acts.
//
//   class Counter extends Observable<{ n: number }> {
//     constructor() { super({ n: 0 }); }
//     up() { this.set({ n: this.state().n + 1 }); }
//   }
//   const s = useSyncExternalStore(counter.subscribe, counter.state);

export class Observable<S> {
  private current: S;
  private readonly watchers = new Set<() => void>();

  constructor(initial: S) {
    this.current = initial;
  }

  /** The current state: the same object until a change replaces it. */
  state = (): S => this.current;

  /** Calls `watcher` after every change until the returned function is called. */
  subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => void this.watchers.delete(watcher);
  };

  /** The state with `patch` merged in, then the watchers told. */
  protected set(patch: Partial<S>): void {
    this.replace({ ...this.current, ...patch });
  }

  /** `next` in place of the whole state, then `changed`, then the watchers told. */
  protected replace(next: S): void {
    const before = this.current;
    this.current = next;
    this.changed(before);
    for (const w of [...this.watchers]) w();
  }

  /** Merges `patch` in without telling the watchers: only for a write that the change under way
   *  (in `changed`) or the one that follows at once carries to them. */
  protected amend(patch: Partial<S>): void {
    this.current = { ...this.current, ...patch };
  }

  /** Runs after each change, before the watchers are told: where a subclass starts what a
   *  change of its state is due (such a follow-up may change the state again). */
  protected changed(_before: S): void {}
}

/** The catalogue's text for a key, as react-i18next's `t` gives it. */
export type Translate = (key: string, values?: Record<string, unknown>) => string;

/** Shows a toast (the toast area's `push`). */
export type Toast = (t: { level: "error" | "warning" | "success" | "info"; text: string }) => void;
