// "添加到文件夹…" of a question, apart from its drawing: the library's folders with the ones that
// hold the question ticked (`folders_of_question`), the ticks as the teacher changes them, and the
// save that sets exactly the ticked ones (`folder_set_question_folders`, whose answer is the
// library's new folder tree). A read or a save that fails says why in the dialog.
//
//   const picker = new FolderPickerController({ invoke, libPath, questionId, toast, t, onSaved, onClose });
//   await picker.load();
//   picker.tick("f-1", true);
//   await picker.save();
import type { Invoke } from "../ipc/commands";
import { Controller, Latest, type Telling } from "../shared/controller";
import { flattenFolders, foldersOf, type FolderNode } from "./folders";

const NONE: ReadonlySet<string> = new Set();

export interface FolderPickerState {
  /** The library's folders; null until read. */
  folders: FolderNode[] | null;
  /** The folders ticked. */
  chosen: ReadonlySet<string>;
  error: string | null;
  saving: boolean;
}

export interface FolderPickerDeps extends Telling {
  invoke: Invoke;
  libPath: string;
  questionId: string;
  onSaved: (tree: FolderNode[]) => void;
  onClose: () => void;
}

export class FolderPickerController extends Controller<FolderPickerState, FolderPickerDeps> {
  private readonly reads = new Latest();

  constructor(deps: FolderPickerDeps) {
    super({ folders: null, chosen: new Set(), error: null, saving: false }, deps);
  }

  /** The folders in the tree's order, each with its depth. */
  rows(): ReturnType<typeof flattenFolders> {
    const { folders } = this.state();
    return folders ? flattenFolders(folders, NONE) : [];
  }

  /** Reads the folders and those that hold the question. */
  async load(): Promise<void> {
    const { invoke, libPath, questionId } = this.d;
    await this.runLoad(this.reads, () => Promise.all([invoke("folder_tree", { library: libPath }), invoke("folders_of_question", { library: libPath, qid: questionId })]), {
      done: ([tree, held]) => this.set({ folders: foldersOf(tree), chosen: new Set(Array.isArray(held) ? held.filter((id): id is string => typeof id === "string") : []) }),
      failed: (e) => this.set({ error: this.words(e) }),
    });
  }

  /** The dialog goes: a read still under way changes nothing. */
  close(): void {
    this.reads.drop();
  }

  tick(id: string, on: boolean): void {
    const next = new Set(this.state().chosen);
    if (on) next.add(id);
    else next.delete(id);
    this.set({ chosen: next });
  }

  /** Sets exactly the ticked folders, says so and closes; a refusal stays open and says why. */
  async save(): Promise<void> {
    const { invoke, libPath, questionId } = this.d;
    const { chosen } = this.state();
    this.set({ saving: true, error: null });
    try {
      // In the tree's order, so the same choice always sends the same list.
      const folderIds = this.rows()
        .map((r) => r.node.id)
        .filter((id) => chosen.has(id));
      const reply = await invoke("folder_set_question_folders", { library: libPath, qid: questionId, folderIds });
      this.d.onSaved(foldersOf(reply));
      this.d.toast({ level: "success", text: this.d.t("library:folderPicker.saveSuccess") });
      this.d.onClose();
    } catch (e) {
      this.set({ error: this.words(e) });
    } finally {
      this.set({ saving: false });
    }
  }
}
