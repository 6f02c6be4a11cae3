// "最近删除": the deletions the index noticed, each restorable or to be ignored for good. Opening
// the list reads it; a read that finds deletions not seen before in this library says how many;
// each restore or dismissal says how it went and reads the list again.
//
//   const d = new RecentlyDeletedController({ invoke, toast, t, onLibraryChanged });
//   d.show();                // state().open, state().items once read
//   await d.restore(item);
import type { Invoke } from "../ipc/commands";
import type { RecoverableDeletion } from "../ipc/generated/commands";
import { parseQuestion, type QuestionView } from "../model/questionSource";
import { wholeEnd } from "../render/questionText";
import { Controller, type Toast, type Translate } from "../shared/controller";
import { stemTitle } from "./cloudConflict";

/** How long the back end's preview of a deleted file is at most, in characters: a preview of this
 *  length was cut and may end inside a word, a formula or a command. */
export const PREVIEW_LIMIT = 200;

/** A deleted file as a teacher reads it: its first question's id, the title it is listed by
 *  (the stem as one line, as the other lists name a question; null when the preview holds no
 *  stem), that question as far as the preview holds it (no META lines, nothing from the
 *  solution on, a cut preview ending where a reader can stop, with "…"), and how many questions
 *  the file held as far as the preview shows. */
export interface DeletionView {
  qid: string | null;
  title: string | null;
  question: QuestionView;
  questions: number;
}

// Between two questions of one file in the restored text.
const QUESTION_SEPARATOR = "\n%%KOVRIN-Q\n";

const ENVIRONMENT = /\\(begin|end)\{([A-Za-z*]+)\}/g;

// A text cut short with the environments it left open closed again, innermost first.
function closed(text: string): string {
  const open: string[] = [];
  for (const m of text.matchAll(ENVIRONMENT)) {
    if (m[1] === "begin") open.push(m[2]);
    else if (open[open.length - 1] === m[2]) open.pop();
  }
  return text + open.reverse().map((name) => `\n\\end{${name}}`).join("");
}

/** What the list shows of one deleted file, read from its preview. */
export function deletionView(d: Pick<RecoverableDeletion, "preview">): DeletionView {
  const cut = [...d.preview].length >= PREVIEW_LIMIT;
  const parts = d.preview.split(QUESTION_SEPARATOR);
  const first = parts[0];
  const idLine = /^%%[ \t]*id:[ \t]*("?)([^"\s#]+)\1/m.exec(first);
  let body = first
    .split("\n")
    .filter((l) => !l.trimStart().startsWith("%%"))
    .join("\n");
  const solution = body.search(/\\begin\{solution\}/);
  const solutionCut = solution >= 0;
  if (solutionCut) body = body.slice(0, solution);
  if (cut && parts.length === 1 && !solutionCut) {
    body = body.slice(0, wholeEnd(body)).trimEnd();
    if (body.replace(/\\(begin|end)\{[A-Za-z*]+\}/g, "").trim() !== "") body += "…";
  }
  if (!body.includes("\\begin{question}") && body.trim() !== "") body = `\\begin{question}\n${body}\n\\end{question}`;
  const question = parseQuestion(closed(body));
  return {
    qid: idLine ? idLine[2] : null,
    title: stemTitle(question),
    question,
    questions: parts.length,
  };
}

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

export class RecentlyDeletedController extends Controller<RecentlyDeletedState, RecentlyDeletedDeps> {
  // The ids of the last read, or null before the first read of this library.
  private known: Set<string> | null = null;

  constructor(deps: RecentlyDeletedDeps) {
    super({ open: false, items: null, busy: null }, deps);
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
      toast({ level: "error", text: this.words(error) });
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
      this.fail(key, error);
    } finally {
      this.set({ busy: null });
    }
    await this.load();
  }
}
