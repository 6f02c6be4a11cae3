// "添加到文件夹…" of a question: the library's folders with the ones that hold the question
// ticked (`folders_of_question`); saving sets exactly the ticked ones
// (`folder_set_question_folders`), whose answer is the library's new folder tree.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { escapeLayers } from "../shared/escape";
import { useToasts } from "../shared/toasts";
import { flattenFolders, foldersOf, type FolderNode } from "./folders";
import type { Invoke } from "../ipc/commands";
import { errorDetail } from "../i18n/errorText";

const NONE: ReadonlySet<string> = new Set();

export function DetailFolderPicker(props: { libPath: string; questionId: string; invoke: Invoke; onSaved: (tree: FolderNode[]) => void; onClose: () => void }) {
  const { libPath, questionId, invoke, onClose } = props;
  const { t } = useTranslation();
  const toasts = useToasts();
  const [folders, setFolders] = useState<FolderNode[] | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => escapeLayers.register(onClose), [onClose]);
  useEffect(() => {
    let live = true;
    Promise.all([invoke("folder_tree", { library: libPath }), invoke("folders_of_question", { library: libPath, qid: questionId })]).then(
      ([tree, held]) => {
        if (!live) return;
        setFolders(foldersOf(tree));
        setChosen(new Set(Array.isArray(held) ? held.filter((id): id is string => typeof id === "string") : []));
      },
      (e: unknown) => live && setError(errorDetail(e)),
    );
    return () => void (live = false);
  }, [invoke, libPath, questionId]);

  const rows = folders ? flattenFolders(folders, NONE) : [];
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      // In the tree's order, so the same choice always sends the same list.
      const folderIds = rows.map((r) => r.node.id).filter((id) => chosen.has(id));
      const reply = await invoke("folder_set_question_folders", { library: libPath, qid: questionId, folderIds });
      props.onSaved(foldersOf(reply));
      toasts.push({ level: "success", text: t("library:folderPicker.saveSuccess") });
      onClose();
    } catch (e) {
      setError(errorDetail(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="kv-modal kv-folder-picker" role="dialog" aria-label={t("library:folderPicker.title")} data-qid={questionId}>
      <h2>{t("library:folderPicker.title")}</h2>
      <p>{t("library:folderPicker.description")}</p>
      {folders === null && error === null && <p>{t("library:folderPicker.loading")}</p>}
      {folders !== null && rows.length === 0 && <p>{t("library:folderPicker.empty")}</p>}
      <ul className="kv-folder-picker-list">
        {rows.map((r) => (
          <li key={r.node.id} style={{ paddingLeft: r.depth * 16 }}>
            <label>
              <input
                type="checkbox"
                data-folder-id={r.node.id}
                checked={chosen.has(r.node.id)}
                onChange={(e) => {
                  const on = e.target.checked;
                  setChosen((c) => {
                    const next = new Set(c);
                    if (on) next.add(r.node.id);
                    else next.delete(r.node.id);
                    return next;
                  });
                }}
              />
              {r.node.name}
            </label>
          </li>
        ))}
      </ul>
      {error && <p className="kv-dialog-error">{error}</p>}
      <div className="kv-modal-actions">
        <button type="button" className="kv-folder-picker-cancel" onClick={onClose}>
          {t("library:folderPicker.cancel")}
        </button>
        <button type="button" className="kv-folder-picker-save" disabled={folders === null || saving} onClick={() => void save()}>
          {t(saving ? "library:folderPicker.saving" : "library:folderPicker.save")}
        </button>
      </div>
    </div>
  );
}
