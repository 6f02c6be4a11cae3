// The import progress line and the batch progress: each delivery replaces what is shown; a
// terminal one runs the follow-up (for batches: refresh the unfinished-batch list) and clears
// the line 4000 ms later unless another delivery came first.
//
//   const off = await listenImportProgress((p) => setLine(p));
//   const offBatch = await listenBatchProgress((p) => setBatch(p), () => refreshBatches());
import { listenAuthenticated, type Payload } from "./events";
import { log as defaultLog, type LogLevel } from "./invoke";
import type { Unlisten } from "./shell";

export const IMPORT_PROGRESS_EVENT = "import://progress";
export const BATCH_PROGRESS_EVENT = "import://batch-progress";
export const PROGRESS_CLEAR_MS = 4000;

export interface ImportProgress {
  sourceType?: string;
  intent?: string;
  stage?: string;
  status?: string;
  candidateCount?: number;
}

export interface BatchProgress {
  batchId?: string;
  totalFiles?: number;
  fileIndex?: number;
  filePath?: string;
  status?: string;
  stage?: string;
}

export function isImportTerminal(p: ImportProgress): boolean {
  return p.status === "completed" || p.status === "failed";
}

export function isBatchTerminal(p: BatchProgress): boolean {
  return (
    p.status !== "processing" &&
    typeof p.fileIndex === "number" &&
    typeof p.totalFiles === "number" &&
    p.fileIndex + 1 >= p.totalFiles
  );
}

export interface Timers {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

export const REAL_TIMERS: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** The shown progress of one kind: `deliver` each event; `show` gets undefined when it clears. */
export function progressTracker<T>(
  isTerminal: (p: T) => boolean,
  show: (p: T | undefined) => void,
  onTerminal?: (p: T) => void,
  timers: Timers = REAL_TIMERS,
): { deliver: (p: T) => void; dispose: () => void } {
  let clearing: unknown;
  const cancel = () => {
    if (clearing !== undefined) timers.clear(clearing);
    clearing = undefined;
  };
  return {
    deliver(p) {
      cancel();
      show(p);
      if (!isTerminal(p)) return;
      onTerminal?.(p);
      clearing = timers.set(() => {
        clearing = undefined;
        show(undefined);
      }, PROGRESS_CLEAR_MS);
    },
    dispose: cancel,
  };
}

type Listen = (event: string, handler: (payload: Payload) => void) => Promise<Unlisten>;
type Log = (level: LogLevel, message: string) => void;

async function listenProgress<T>(
  event: string,
  name: string,
  accept: (p: T) => boolean,
  tracker: { deliver: (p: T) => void; dispose: () => void },
  listen: Listen,
  log: Log,
): Promise<Unlisten> {
  try {
    const off = await listen(event, (payload) => {
      const p = payload as T;
      if (accept(p)) tracker.deliver(p);
    });
    return () => {
      off();
      tracker.dispose();
    };
  } catch {
    log("warn", `[${name}] listener registration failed`);
    return () => tracker.dispose();
  }
}

/** The import progress line; saves by hand (intent "manual_save") do not touch it. */
export function listenImportProgress(
  show: (p: ImportProgress | undefined) => void,
  opts: { onFinished?: (p: ImportProgress) => void; timers?: Timers; listen?: Listen; log?: Log } = {},
): Promise<Unlisten> {
  const tracker = progressTracker(isImportTerminal, show, opts.onFinished, opts.timers);
  return listenProgress<ImportProgress>(
    IMPORT_PROGRESS_EVENT,
    "import progress",
    (p) => p.intent !== "manual_save",
    tracker,
    opts.listen ?? listenAuthenticated,
    opts.log ?? defaultLog,
  );
}

/** The batch progress; `onFinished` runs at a terminal delivery (refresh the unfinished list). */
export function listenBatchProgress(
  show: (p: BatchProgress | undefined) => void,
  onFinished: (p: BatchProgress) => void,
  opts: { timers?: Timers; listen?: Listen; log?: Log } = {},
): Promise<Unlisten> {
  const tracker = progressTracker(isBatchTerminal, show, onFinished, opts.timers);
  return listenProgress<BatchProgress>(
    BATCH_PROGRESS_EVENT,
    "import batch progress",
    () => true,
    tracker,
    opts.listen ?? listenAuthenticated,
    opts.log ?? defaultLog,
  );
}
