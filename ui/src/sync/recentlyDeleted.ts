// "最近删除": the deletions the index noticed, each restorable or to be ignored for good. Opening
// the list reads it; a read that finds deletions not seen before in this library says how many;
// each restore or dismissal says how it went and reads the list again.
//
//   const d = new RecentlyDeletedController({ invoke, toast, t, onLibraryChanged });
//   d.show();                // state().open, state().items once read
//   await d.restore(item);
import type { Invoke } from "../ipc/commands";
import type { RecoverableDeletion } from "../ipc/generated/commands";
import { errorDetail } from "../i18n/errorText";
import { Observable, type Toast, type Translate } from "../shared/controller";

export interface RecentlyDeletedState {
  open: boolean;
  /** The list as last read; null until then. */
  items: RecoverableDeletion[] | null;
  /** The id of the deletion being restored or dismissed. */
  busy: string | null;
}

export interface RecentlyDeletedDeps {
  invoke: Invoke;
  toast: Toast;
  t: Translate;
  /** A restore put a question back. */
  onLibraryChanged: () => void;
}

export class RecentlyDeletedController extends Observable<RecentlyDeletedState> {
  private d: RecentlyDeletedDeps;
  // The ids of the last read, or null before the first read of this library.
  private known: Set<string> | null = null;

  constructor(deps: RecentlyDeletedDeps) {
    super({ open: false, items: null, busy: null });
    this.d = deps;
  }

  /** Takes the latest back end, texts and callbacks; tells no one (call it while rendering). */
  bind(deps: RecentlyDeletedDeps): void {
    this.d = deps;
  }

  /** Another library: nothing read of the old one stays (an open list stays open, empty). */
  setLibrary(): void {
    this.known = null;
    this.set({ items: null });
  }

  show(): void {
    this.set({ open: true });
    void this.load();
  }

  hide(): void {
    this.set({ open: false });
  }

  async load(): Promise<void> {
    const { invoke, toast, t } = this.d;
    try {
      const list = await invoke("list_recoverable_deletions");
      const seen = this.known;
      const fresh = seen ? list.filter((d) => !seen.has(d.id)).length : list.length;
      if (fresh > 0) toast({ level: "info", text: t("library:recentlyDeleted.detectedToast", { count: fresh }) });
      this.known = new Set(list.map((d) => d.id));
      this.set({ items: list });
    } catch (error) {
      toast({ level: "error", text: errorDetail(error) });
    }
  }

  restore(d: RecoverableDeletion): Promise<void> {
    return this.act(d, "restore");
  }

  /** Ignores the deletion for good. */
  dismiss(d: RecoverableDeletion): Promise<void> {
    return this.act(d, "dismiss");
  }

  private async act(d: RecoverableDeletion, what: "restore" | "dismiss"): Promise<void> {
    const { invoke, toast, t } = this.d;
    this.set({ busy: d.id });
    try {
      if (what === "restore") {
        await invoke("restore_from_backup", { id: d.id });
        toast({ level: "success", text: t("library:recentlyDeleted.restoredToast", { count: 1 }) });
        this.d.onLibraryChanged();
      } else {
        await invoke("dismiss_deletion", { id: d.id, permanent: true });
        toast({ level: "success", text: t("library:recentlyDeleted.dismissedToast") });
      }
    } catch (error) {
      const key = what === "restore" ? "library:recentlyDeleted.restoreFailed" : "library:recentlyDeleted.dismissFailed";
      toast({ level: "error", text: t(key, { error: errorDetail(error) }) });
    } finally {
      this.set({ busy: null });
    }
    await this.load();
  }
}
