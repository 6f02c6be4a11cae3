// Opening the editor screens from anywhere in the workspace: `openEditor(id)` loads the
// question's source and shows the full-screen editor, `openNewQuestion()` the new-question
// dialog. The workspace holds the host and renders its overlay.
//
//   const { openEditor } = useContext(EditorLauncherContext);
//   <button onClick={() => openEditor(q.id)}>编辑</button>
import { createContext, useCallback, useMemo, useState, type ReactNode } from "react";
import { KEYS, pageStorage, readLoose } from "../shared/storage";
import { errorDetail } from "../i18n/errorText";
import { NewQuestionDialog } from "./NewQuestionDialog";
import { QuestionEditor } from "./QuestionEditor";
import type { Invoke } from "../ipc/commands";

export interface EditorLauncher {
  openEditor(id: string): void;
  openNewQuestion(): void;
}

export const EditorLauncherContext = createContext<EditorLauncher>({ openEditor() {}, openNewQuestion() {} });


export interface EditorHostOptions {
  invoke: Invoke;
  libPath: string;
  shell: boolean;
  dark: boolean;
  subject: string;
  onSaved(id: string): void;
  onCreated(id: string): void;
  onMediaAdded?(id: string): void;
  onError(message: string): void;
}

type Open = { kind: "edit"; id: string; text: string } | { kind: "new" } | null;

export function useEditorHost(o: EditorHostOptions): { launcher: EditorLauncher; overlay: ReactNode } {
  const [open, setOpen] = useState<Open>(null);
  const { invoke, libPath, onError } = o;
  const openEditor = useCallback(
    (id: string) => {
      invoke("get_questions", { ids: [id] }).then(
        (rows) => {
          const raw = Array.isArray(rows) ? (rows[0] as { raw?: unknown } | undefined)?.raw : undefined;
          if (typeof raw === "string") setOpen({ kind: "edit", id, text: raw });
          else onError(id);
        },
        (e: unknown) => onError(errorDetail(e)),
      );
    },
    [invoke, onError],
  );
  const launcher = useMemo(() => ({ openEditor, openNewQuestion: () => setOpen({ kind: "new" }) }), [openEditor]);
  const store = pageStorage();
  const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);
  const folders = { templateDir: text(readLoose(store, KEYS.texTemplate)), cacheDir: text(readLoose(store, KEYS.texCache)) };
  const overlay =
    open?.kind === "edit" ? (
      <QuestionEditor
        key={open.id}
        initialText={open.text}
        questionId={open.id}
        libPath={libPath}
        dark={o.dark}
        shell={o.shell}
        invoke={invoke}
        folders={folders}
        onClose={() => setOpen(null)}
        onSaved={(id) => o.onSaved(id)}
        onMediaAdded={o.onMediaAdded}
      />
    ) : open?.kind === "new" ? (
      <NewQuestionDialog subject={o.subject} libPath={libPath} invoke={invoke} onClose={() => setOpen(null)} onCreated={(id) => o.onCreated(id)} />
    ) : null;
  return { launcher, overlay };
}
