// The toolbar's conflict button and its dialogs: the poll's lists, the conflict open in a dialog
// (a text pair or orphan with its two texts and a choice per change, an asset, a question folder,
// a cloud conflict) and its resolution. A resolution that succeeded closes the dialog, tells the
// workspace that the library changed and polls again; one that failed says why and leaves the
// dialog open. A grown local total raises the conflict notification and tells WeChat.
//
//   const c = new ConflictsController({ invoke, toast, t, notify, onLibraryChanged });
//   await c.refresh();
//   c.openFirst();          // state().open, and for a text conflict state().texts once read
//   await c.takeMerged();
import type { Invoke } from "../ipc/commands";
import { Controller, Latest, type Toast, type Translate } from "../shared/controller";
import { cloudChoiceRefusal, conflictRegions, mergeWrite, readableMerge, takeSide, type CloudChoice } from "./cloudConflict";
import { ConflictPoll, firstConflict, type ConflictState, type OpenConflict } from "./conflicts";
import { changeCount, conflictHunks, mergedText, type Hunk, type Side } from "./merge";

export interface ConflictsState {
  /** What the last poll listed. */
  lists: ConflictState;
  /** The conflict whose dialog is open. */
  open: OpenConflict | null;
  /** A resolution is under way. */
  busy: boolean;
  /** The open text conflict's two texts once read (mine is null when no local text is left). */
  texts: { mine: string | null; theirs: string } | null;
  /** Why the texts could not be read. */
  loadError: string | null;
  /** The line diff of the two texts, and the side chosen for each of its changes. */
  hunks: Hunk[];
  choices: Side[];
  /** The open cloud conflict's merge as the teacher is finishing it. */
  cloudText: string;
}

export interface ConflictsDeps {
  invoke: Invoke;
  /** The library the conflicts belong to (an edited merge is saved into it). */
  libPath: string;
  toast: Toast;
  t: Translate;
  /** Raises a desktop notification of the conflict scene. */
  notify: (n: { title: string; body: string }) => void;
  onLibraryChanged: () => void;
}

const NO_DIALOG = { open: null, busy: false, texts: null, loadError: null, hunks: [], choices: [], cloudText: "" } satisfies Partial<ConflictsState>;

export class ConflictsController extends Controller<ConflictsState, ConflictsDeps> {
  private poll: ConflictPoll;
  // A dialog opened or closed drops a late read of the texts.
  private readonly reads = new Latest();

  constructor(deps: ConflictsDeps) {
    super({ lists: { local: null, cloud: [] }, ...NO_DIALOG }, deps);
    this.poll = this.newPoll();
  }

  /** Another library: its own poll, whose first round raises no notification. The lists shown
   *  stay until that round answers. */
  setLibrary(): void {
    this.poll = this.newPoll();
  }

  private newPoll(): ConflictPoll {
    return new ConflictPoll({
      invoke: (name, ...args) => this.d.invoke(name, ...args),
      onChange: (lists) => this.set({ lists }),
      onGrown: (count) => {
        const { t, notify, invoke } = this.d;
        notify({ title: t("settings:notifications.sceneConflict"), body: t("settings:notifications.sceneConflictBody", { count }) });
        invoke("wechat_notify_sync_event", { eventType: "sync_event", conflictCount: count }).catch(() => undefined);
      },
    });
  }

  /** One round of the poll; a failure keeps what was listed. */
  async refresh(): Promise<void> {
    await this.poll.refresh().catch(() => undefined);
  }

  /** Opens the first conflict (text pairs, then orphans, assets, folders, the cloud's); a text
   *  conflict's two texts are read. */
  openFirst(): void {
    const open = firstConflict(this.state().lists);
    this.reads.drop();
    if (open?.kind === "cloud") {
      const { t } = this.d;
      const words = { mine: t("library:cloudSync.cloudConflictMine"), base: t("library:cloudSync.cloudConflictBase"), theirs: t("library:cloudSync.cloudConflictTheirs") };
      this.set({ ...NO_DIALOG, open, cloudText: readableMerge(open.entry.merged ?? "", words) });
      return;
    }
    this.set({ ...NO_DIALOG, open });
    if (open?.kind !== "text") return;
    void this.runLoad(this.reads, () => this.d.invoke("get_conflict", { id: open.entry.id }), {
      done: (r) => {
        const texts = { mine: r.mine ?? null, theirs: r.theirs };
        const hunks = conflictHunks(texts.mine ?? "", texts.theirs);
        this.set({ texts, hunks: texts.mine === null ? [] : hunks, choices: Array<Side>(changeCount(hunks)).fill("mine") });
      },
      error: "loadError",
    });
  }

  close(): void {
    this.reads.drop();
    this.set(NO_DIALOG);
  }

  /** The side taken for every change of the text conflict. */
  chooseAll(side: Side): void {
    this.set({ choices: this.state().choices.map(() => side) });
  }

  /** The side taken for change `n`. */
  choose(n: number, side: Side): void {
    this.set({ choices: this.state().choices.map((c, i) => (i === n ? side : c)) });
  }

  /** Writes the text the choices give, and says which file of the library now holds it. */
  takeMerged(): Promise<void> {
    const { open, hunks, choices } = this.state();
    if (open?.kind !== "text") return Promise.resolve();
    return this.resolve(async () => {
      await this.d.invoke("resolve_conflict", { id: open.entry.id, mergedText: mergedText(hunks, choices) });
      const path = open.entry.canonicalRel || open.entry.copyRel;
      this.d.toast({ level: "success", text: this.d.t("library:sync.mergeDialog.merged", { path }) });
    });
  }

  /** An orphaned copy (or one whose local text is gone) becomes the question's text. */
  adoptCopy(): Promise<void> {
    const { open, texts } = this.state();
    if (open?.kind !== "text" || !texts) return Promise.resolve();
    return this.resolve(() => this.d.invoke("resolve_conflict", { id: open.entry.id, mergedText: texts.theirs }));
  }

  /** Deletes the conflict copy of the open text, asset or folder conflict. */
  discardCopy(): Promise<void> {
    const { open } = this.state();
    if (!open || open.kind === "cloud") return Promise.resolve();
    return this.resolve(() => this.d.invoke("discard_conflict_copy", { id: open.entry.id }));
  }

  keepAsset(keep: "mine" | "theirs"): Promise<void> {
    const { open } = this.state();
    if (open?.kind !== "asset") return Promise.resolve();
    return this.resolve(() => this.d.invoke("resolve_asset_conflict", { id: open.entry.id, keep }));
  }

  keepFolder(keep: "canonical" | "copy"): Promise<void> {
    const { open } = this.state();
    if (open?.kind !== "dir") return Promise.resolve();
    return this.resolve(() => this.d.invoke("resolve_dir_conflict", { id: open.entry.id, keep }));
  }

  /** The teacher's edit of the cloud conflict's merge. */
  editCloud(text: string): void {
    if (this.state().open?.kind === "cloud") this.set({ cloudText: text });
  }

  /** Settles conflict region `n` of the merge (counted in the text as it now is) with one side. */
  takeCloudSide(n: number, side: Side): void {
    const { open, cloudText } = this.state();
    const region = conflictRegions(cloudText)[n];
    if (open?.kind !== "cloud" || !region) return;
    this.set({ cloudText: takeSide(cloudText, region, side) });
  }

  /** The cloud conflict's choice; the merge is the one the teacher finished, refused while it
   *  still holds conflict markers (and a cloud text that is not there is refused too). An
   *  edited merge becomes the question's text first and is then kept as the local version, so
   *  the file holds exactly what the teacher wrote. */
  resolveCloud(choice: CloudChoice): Promise<void> {
    const { open, cloudText } = this.state();
    if (open?.kind !== "cloud") return Promise.resolve();
    const refusal = cloudChoiceRefusal(open.entry, choice, cloudText);
    if (refusal) {
      this.d.toast({ level: "error", text: this.d.t(refusal) });
      return Promise.resolve();
    }
    const { invoke, libPath } = this.d;
    return this.resolve(async () => {
      const cloudUuid = open.entry.cloudUuid;
      const write = choice === "merged" ? mergeWrite(open.entry, cloudText) : null;
      if (write?.kind === "edited") {
        await invoke("save_question", { id: write.qid, content: write.text, libPath });
        await invoke("cloud_sync_resolve_conflict", { cloudUuid, choice: "mine" });
      } else {
        await invoke("cloud_sync_resolve_conflict", { cloudUuid, choice });
      }
      this.d.toast({ level: "success", text: this.d.t("library:cloudSync.cloudConflictResolved") });
    });
  }

  private async resolve(work: () => Promise<unknown>): Promise<void> {
    this.set({ busy: true });
    try {
      await work();
    } catch (error) {
      this.set({ busy: false });
      this.d.toast({ level: "error", text: this.words(error) });
      return;
    }
    this.set({ busy: false });
    this.reads.drop();
    this.set(NO_DIALOG);
    this.d.onLibraryChanged();
    await this.refresh();
  }
}
