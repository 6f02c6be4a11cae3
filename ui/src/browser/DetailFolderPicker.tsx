// "添加到文件夹…" of a question: the library's folders with the ones that hold the question
// ticked (`folders_of_question`); saving sets exactly the ticked ones
// (`folder_set_question_folders`), whose answer is the library's new folder tree. Its reads and
// its save are the FolderPickerController's.
import { useEffect, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { escapeLayers } from "../shared/escape";
import { useToasts } from "../shared/toasts";
import { useController } from "../shared/useController";
import type { FolderNode } from "./folders";
import { FolderPickerController, type FolderPickerDeps } from "./folderPicker";
import type { Invoke } from "../ipc/commands";

export function DetailFolderPicker(props: { libPath: string; questionId: string; invoke: Invoke; onSaved: (tree: FolderNode[]) => void; onClose: () => void }) {
  const { libPath, questionId, invoke, onClose } = props;
  const { t } = useTranslation();
  const toasts = useToasts();
  const deps: FolderPickerDeps = { invoke, libPath, questionId, onSaved: props.onSaved, onClose, toast: toasts.push, t: (k, v) => t(k, v ?? {}) };
  const c = useController((d: FolderPickerDeps) => new FolderPickerController(d), deps);
  const { folders, chosen, error, saving } = useSyncExternalStore(c.subscribe, c.state, c.state);
  useEffect(() => escapeLayers.register(onClose), [onClose]);
  useEffect(() => {
    void c.load();
    return () => c.close();
  }, [c, invoke, libPath, questionId]);

  const rows = c.rows();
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
                onChange={(e) => c.tick(r.node.id, e.target.checked)}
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
        <button type="button" className="kv-folder-picker-save" disabled={folders === null || saving} onClick={() => void c.save()}>
          {t(saving ? "library:folderPicker.saving" : "library:folderPicker.save")}
        </button>
      </div>
    </div>
  );
}
