// The unfinished import batches of the open library: the list the banner shows, the recovery
// check of one OCR batch at a time, and the dismissal of every listed batch. Each request
// remembers the library and a request number, so a reply for a library that is no longer open,
// or an older listing than the last one asked for, changes nothing.
//
// Whatever ends a batch (the batch-progress chip when a batch finishes) calls
// `reloadUnfinishedBatches(libPath, batchId)`; every banner of that library then lists again.
// A batch that ended in this window is not listed by it: its outcome was told as it ended (the
// toast of each failed file, the failed pages in the inbox), and its files have all been
// processed. The banner is for what an earlier run left.

import type { Invoke } from "../../ipc/commands";
import { Observable } from "../../shared/controller";

export interface UnfinishedBatch {
  batchId: string;
  sourceType: string;
  totalFiles: number;
  status: string;
  createdAt: number;
}

export interface RecoveryPreview {
  batchId: string;
  recoverablePaths: string[];
  skippedFiles: { path: string; reason: string }[];
}

export interface UnfinishedState {
  batches: UnfinishedBatch[];
  /** The batch whose recovery check is running. */
  checking: string | null;
  preview: RecoveryPreview | null;
  dismissing: boolean;
}

export type Failure = { kind: "list" | "preview" | "dismiss"; error: unknown } | { kind: "previewMismatch"; asked: string; got: string };

const reloaders = new Set<(libPath: string) => void>();
const endedHere = new Set<string>();

/** Lists the unfinished batches of `libPath` again wherever they are shown; `ended`, the batch
 *  that just ended in this window, is no longer listed. */
export function reloadUnfinishedBatches(libPath: string, ended?: string): void {
  if (ended) endedHere.add(ended);
  for (const fn of [...reloaders]) fn(libPath);
}

/** Whether a listed batch stopped before all its files were processed; the others ended with
 *  some files failed. */
export const stoppedMidway = (b: UnfinishedBatch): boolean => b.status !== "completed_with_errors";

const rec = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});

export function batchesOf(reply: unknown): UnfinishedBatch[] {
  if (!Array.isArray(reply)) return [];
  return reply.flatMap((b) => {
    const r = rec(b);
    if (typeof r.batchId !== "string") return [];
    return [{ batchId: r.batchId, sourceType: String(r.sourceType ?? ""), totalFiles: Number(r.totalFiles ?? 0), status: String(r.status ?? ""), createdAt: Number(r.createdAt ?? 0) }];
  });
}

export function previewOf(reply: unknown): RecoveryPreview {
  const r = rec(reply);
  return {
    batchId: String(r.batchId ?? ""),
    recoverablePaths: Array.isArray(r.recoverablePaths) ? r.recoverablePaths.map(String) : [],
    skippedFiles: Array.isArray(r.skippedFiles) ? r.skippedFiles.map((f) => ({ path: String(rec(f).path ?? ""), reason: String(rec(f).reason ?? "") })) : [],
  };
}

const EMPTY: UnfinishedState = { batches: [], checking: null, preview: null, dismissing: false };

export class UnfinishedBatches extends Observable<UnfinishedState> {
  private libPath = "";
  // Grows with each library change and each listing asked for.
  private generation = 0;
  private listRequest = 0;
  private readonly off: () => void;

  constructor(
    private readonly invoke: Invoke,
    private readonly onFailure: (f: Failure) => void,
  ) {
    super(EMPTY);
    const reload = (lib: string) => {
      if (lib === this.libPath && lib !== "") void this.load();
    };
    reloaders.add(reload);
    this.off = () => reloaders.delete(reload);
  }

  dispose(): void {
    this.off();
    this.generation++;
  }

  /** The state (the view's snapshot). */
  get = (): UnfinishedState => this.state();

  /** A library was opened (or closed with ""): forget the old one's batches and list the new one's. */
  open(libPath: string): Promise<void> {
    this.libPath = libPath;
    this.generation++;
    this.set(EMPTY);
    return libPath === "" ? Promise.resolve() : this.load();
  }

  async load(): Promise<void> {
    const asked = { generation: this.generation, request: ++this.listRequest, libPath: this.libPath };
    let reply: unknown;
    try {
      reply = await this.invoke("import_batch_list_unfinished", { libPath: asked.libPath });
    } catch (error) {
      if (asked.generation === this.generation) this.onFailure({ kind: "list", error });
      return;
    }
    if (asked.generation !== this.generation || asked.request !== this.listRequest) return;
    this.set({ batches: batchesOf(reply).filter((b) => !endedHere.has(b.batchId)) });
  }

  /** The recovery check of one OCR batch; refused while another check runs. */
  async check(batchId: string): Promise<void> {
    if (this.state().checking !== null) return;
    const generation = this.generation;
    this.set({ checking: batchId, preview: null });
    try {
      const reply = await this.invoke("import_batch_recovery_preview", { libPath: this.libPath, batchId });
      if (generation !== this.generation) return;
      const preview = previewOf(reply);
      if (preview.batchId !== batchId) {
        this.onFailure({ kind: "previewMismatch", asked: batchId, got: preview.batchId });
        return;
      }
      this.set({ preview });
    } catch (error) {
      if (generation === this.generation) this.onFailure({ kind: "preview", error });
    } finally {
      if (generation === this.generation) this.set({ checking: null });
    }
  }

  closePreview(): void {
    this.set({ preview: null });
  }

  /** "知道了": every listed batch is dismissed, then the list is asked for again. */
  async dismissAll(): Promise<void> {
    if (this.state().dismissing) return;
    const generation = this.generation;
    const libPath = this.libPath;
    const listed = this.state().batches;
    this.set({ dismissing: true });
    try {
      for (const b of listed) {
        if (generation !== this.generation) return;
        await this.invoke("import_batch_dismiss", { libPath, batchId: b.batchId });
      }
    } catch (error) {
      if (generation === this.generation) this.onFailure({ kind: "dismiss", error });
    } finally {
      if (generation === this.generation) {
        this.set({ dismissing: false, preview: null });
        await this.load();
      }
    }
  }
}
