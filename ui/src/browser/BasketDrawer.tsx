// The basket drawer (toolbar basket, mod+b): the basket's questions in their order with remove
// and whiteboard, clear, "导出选中" (a .kvpack of the basket's questions through a save dialog and
// `export_library`) and "导出组卷" (the exam composer, which the screen that mounts the drawer
// hands in; without one the action is not available).
import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { saveDialog } from "../shared/backend";
import { useToasts } from "../shared/toasts";
import type { Invoke } from "../ipc/commands";
import { errorDetail } from "../i18n/errorText";
import { QuestionText } from "../render/QuestionText";
import { exportBasket, type Basket } from "./basket";
import { StemsController, type StemsDeps } from "./questionReads";
import { useController } from "../shared/useController";
import "./detail.css";

export const EXPORT_SELECTED = "导出选中";
export const EXPORT_EXAM = "导出组卷";

export function BasketDrawer(props: {
  libPath: string;
  invoke: Invoke;
  basket: Basket;
  onClose: () => void;
  /** Opens the exam composer with the basket's ids. */
  onCompose?: (ids: string[]) => void;
  onWhiteboard?: (id: string) => void;
  onSelect?: (id: string) => void;
}) {
  const { libPath, invoke, basket } = props;
  const { t } = useTranslation();
  const toasts = useToasts();
  const stems = useController((d: StemsDeps) => new StemsController(d), { invoke, onFailure: (e) => toasts.push({ level: "error", text: errorDetail(e) }) });
  const { items } = useSyncExternalStore(stems.subscribe, stems.state, stems.state);
  const [busy, setBusy] = useState(false);
  const key = basket.ids.join("\n");
  // The ids stand for the basket; the records already read are kept.
  useEffect(() => void stems.load(basket.ids), [stems, key, invoke]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => stems.drop(), [stems]);

  const exportPack = async () => {
    setBusy(true);
    try {
      const written = await exportBasket({ chooseSavePath: saveDialog, invoke }, libPath, basket.ids, t("library:basketDrawer.packFilterName"));
      if (written !== null) toasts.push({ level: "success", text: t("library:basketDrawer.exportSuccess", { path: written }) });
    } catch (e) {
      toasts.push({ level: "error", text: errorDetail(e) });
    } finally {
      setBusy(false);
    }
  };

  const empty = basket.ids.length === 0;
  return (
    <aside className="kv-panel kv-basket-drawer" role="dialog" aria-label={t("library:basketDrawer.title")} aria-describedby="kv-basket-description">
      <header className="kv-basket-header">
        <h2>{t("library:basketDrawer.title")}</h2>
        <span className="kv-basket-count">{basket.ids.length}</span>
        <button type="button" className="kv-basket-close" aria-label={t("common:action.close")} onClick={props.onClose}>
          ×
        </button>
      </header>
      <p id="kv-basket-description" className="kv-sr-only">
        {t("library:basketDrawer.descriptionSr")}
      </p>
      {empty ? (
        <div className="kv-empty-hint">
          <strong>{t("library:basketDrawer.emptyTitle")}</strong>
          <p>{t("library:basketDrawer.emptyDescription")}</p>
        </div>
      ) : (
        <ol className="kv-basket-list">
          {basket.ids.map((id) => {
            const item = items.get(id);
            return (
              <li key={id} data-qid={id}>
                <div className="kv-basket-stem" onClick={() => props.onSelect?.(id)}>
                  {item ? (
                    <>
                      {item.type && <span className="kv-q-type">{item.type}</span>}
                      <QuestionText tex={item.stem} questionId={id} />
                    </>
                  ) : (
                    <span className="kv-stem-placeholder" aria-hidden="true" />
                  )}
                </div>
                {props.onWhiteboard && (
                  <button type="button" className="kv-basket-whiteboard" aria-label={t("library:basketDrawer.openWhiteboardAria", { id })} onClick={() => props.onWhiteboard?.(id)}>
                    ✎
                  </button>
                )}
                <button type="button" className="kv-basket-remove" aria-label={t("library:basketDrawer.removeAria", { id })} onClick={() => basket.remove(id)}>
                  ×
                </button>
              </li>
            );
          })}
        </ol>
      )}
      <footer className="kv-basket-actions">
        <button type="button" className="kv-basket-clear" disabled={empty} onClick={basket.clear}>
          {t("library:basketDrawer.clear")}
        </button>
        <button type="button" className="kv-basket-export" disabled={empty || busy} onClick={() => void exportPack()}>
          {EXPORT_SELECTED}
        </button>
        <button
          type="button"
          className="kv-basket-compose"
          disabled={empty || !props.onCompose}
          title={t("library:basketDrawer.composeTitle")}
          onClick={() => props.onCompose?.([...basket.ids])}
        >
          {EXPORT_EXAM}
        </button>
      </footer>
    </aside>
  );
}
