// The self-update state machine behind the update entry: check, download at once when an
// update is found, install on a click, relaunch on another. Failures are logged with the
// prefix "[updater]" and shown as states; nothing here throws.
import { UpdaterUnavailable, type FoundUpdate, type UpdateDownloadEvent } from "../shared/backend";
import { Observable } from "../shared/controller";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "up-to-date" }
  | { kind: "downloading"; pct: number; version: string }
  | { kind: "downloaded"; version: string }
  | { kind: "installing"; version: string }
  | { kind: "ready"; version: string }
  | { kind: "error"; stage: "check" | "download"; error: unknown }
  | { kind: "install-error"; version: string; error: unknown }
  | { kind: "relaunch-error"; version: string; error: unknown };

export interface UpdateDeps {
  check: () => Promise<FoundUpdate | null>;
  prepareForUpdate: () => Promise<unknown>;
  relaunch: () => Promise<void>;
  /** The `updates` notification once a download finished. */
  notifyDownloaded: (version: string) => void;
  log?: (message: string, error: unknown) => void;
}

/** The rounded percentage of `received` of `total`, at most 100; 0 while the total is unknown. */
export function downloadPercent(received: number, total: number | null | undefined): number {
  if (!total || total <= 0) return 0;
  return Math.min(100, Math.round((received * 100) / total));
}

export class UpdateController extends Observable<UpdateState> {
  private update: FoundUpdate | null = null;

  constructor(private readonly deps: UpdateDeps) {
    super({ kind: "idle" });
  }

  private log(message: string, error: unknown) {
    (this.deps.log ?? ((m, e) => console.error(`[updater] ${m}`, e)))(message, error);
  }

  private busy(): boolean {
    const k = this.state().kind;
    return k === "checking" || k === "downloading" || k === "installing";
  }

  checkNow = async (): Promise<void> => {
    if (this.busy()) return;
    this.replace({ kind: "checking" });
    let found: FoundUpdate | null;
    try {
      found = await this.deps.check();
    } catch (error) {
      if (error instanceof UpdaterUnavailable) {
        this.log("updater unavailable", error);
        this.replace({ kind: "idle" });
        return;
      }
      this.log("check failed", error);
      this.replace({ kind: "error", stage: "check", error });
      return;
    }
    if (!found) {
      this.replace({ kind: "up-to-date" });
      return;
    }
    this.update = found;
    const version = found.version;
    let total: number | null = null;
    let received = 0;
    this.replace({ kind: "downloading", pct: 0, version });
    try {
      await found.download((e: UpdateDownloadEvent) => {
        if (e.event === "Started") total = e.data?.contentLength ?? null;
        else if (e.event === "Progress") received += e.data?.chunkLength ?? 0;
        else return;
        this.replace({ kind: "downloading", pct: downloadPercent(received, total), version });
      });
    } catch (error) {
      this.log("download failed", error);
      this.replace({ kind: "error", stage: "download", error });
      return;
    }
    this.replace({ kind: "downloaded", version });
    this.deps.notifyDownloaded(version);
  };

  install = async (): Promise<void> => {
    const s = this.state();
    if ((s.kind !== "downloaded" && s.kind !== "install-error") || !this.update) return;
    const version = s.version;
    this.replace({ kind: "installing", version });
    try {
      await this.deps.prepareForUpdate();
    } catch (error) {
      this.log("preparing the session for the update failed", error);
    }
    try {
      await this.update.install();
    } catch (error) {
      this.log("install failed", error);
      this.replace({ kind: "install-error", version, error });
      return;
    }
    this.replace({ kind: "ready", version });
  };

  relaunch = async (): Promise<void> => {
    const s = this.state();
    if (s.kind !== "ready" && s.kind !== "relaunch-error") return;
    try {
      await this.deps.relaunch();
    } catch (error) {
      this.log("relaunch failed", error);
      this.replace({ kind: "relaunch-error", version: s.version, error });
    }
  };

  /** What a click on the update entry does in the current state. */
  smartClick = (): Promise<void> => {
    switch (this.state().kind) {
      case "up-to-date":
      case "error":
        return this.checkNow();
      case "downloaded":
      case "install-error":
        return this.install();
      case "ready":
      case "relaunch-error":
        return this.relaunch();
      default:
        return Promise.resolve();
    }
  };
}
