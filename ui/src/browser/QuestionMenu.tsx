// The context menu of one question (a right click on its card or row): basket, the AI
// assistant's actions, copy id, copy source, copy the card as a picture or save it as PNG, and
// the actions the workspace hands in (edit, whiteboard, add to folder, trash or restore).
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useToasts } from "../shared/toasts";
import { failureText } from "../ai/actionFlow";
import { copyText } from "../ipc/facilities";
import type { Invoke } from "../ipc/commands";
import { AiMenuItems } from "./AiMenu";
import type { Basket } from "./basket";
import { copyCardImage, downloadCardImage } from "./cardImage";

export interface QuestionMenuProps {
  questionId: string;
  x: number;
  y: number;
  invoke: Invoke;
  basket: Basket;
  /** The card to draw; looked up when the picture is made (rows are recycled while scrolling). */
  card: () => HTMLElement | null;
  onClose: () => void;
  onEdit?: () => void;
  onWhiteboard?: () => void;
  onAddToFolder?: () => void;
  trashed?: boolean;
  onToggleTrash?: () => void;
}

export function QuestionMenu(props: QuestionMenuProps) {
  const { questionId, invoke, basket, onClose } = props;
  const { t } = useTranslation();
  const toasts = useToasts();
  const ref = useRef<HTMLUListElement>(null);
  useEffect(() => {
    const close = (e: Event) => {
      if (!(e.target instanceof Node && ref.current?.contains(e.target))) onClose();
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("mousedown", close, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", close, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [onClose]);

  const act = (run: () => void) => () => {
    onClose();
    run();
  };
  const copy = (text: () => Promise<string>, success: string) =>
    act(() =>
      void text()
        .then(copyText)
        .then(
          () => toasts.push({ level: "success", text: t(success) }),
          (e: unknown) => toasts.push({ level: "error", text: t("library:contextMenu.copyFailed", { error: failureText(e) }) }),
        ),
    );
  const picture = (make: (card: HTMLElement) => Promise<unknown>, success: (r: unknown) => string | null, failed: string) =>
    act(() => {
      const card = props.card();
      if (!card) {
        toasts.push({ level: "error", text: t(failed, { error: questionId }) });
        return;
      }
      const busy = toasts.push({ level: "info", text: t("library:contextMenu.imageBusy") });
      void make(card)
        .then(
          (r) => {
            const text = success(r);
            if (text) toasts.push({ level: "success", text });
          },
          (e: unknown) => toasts.push({ level: "error", text: t(failed, { error: failureText(e) }) }),
        )
        .finally(() => toasts.dismiss(busy));
    });
  const inBasket = basket.has(questionId);
  return (
    <ul ref={ref} className="kv-context-menu kv-question-menu" role="menu" data-qid={questionId} style={{ left: props.x, top: props.y }}>
      <li role="menuitem" data-action="basket" onClick={act(() => basket.toggle(questionId))}>
        {t(inBasket ? "library:questionCard.removeFromBasket" : "library:questionCard.addToBasket")}
      </li>
      {props.onEdit && (
        <li role="menuitem" data-action="edit" onClick={act(props.onEdit)}>
          {t("library:detail.editQuestion")}
        </li>
      )}
      {props.onWhiteboard && (
        <li role="menuitem" data-action="whiteboard" onClick={act(props.onWhiteboard)}>
          {t("library:contextMenu.openWhiteboard")}
        </li>
      )}
      {props.onAddToFolder && (
        <li role="menuitem" data-action="add-to-folder" onClick={act(props.onAddToFolder)}>
          {t("library:contextMenu.addToFolder")}
        </li>
      )}
      <li role="separator" className="kv-menu-separator" />
      <AiMenuItems questionId={questionId} onDone={onClose} />
      <li role="separator" className="kv-menu-separator" />
      <li role="menuitem" data-action="copy-id" onClick={copy(async () => questionId, "library:contextMenu.copyIdSuccess")}>
        {t("library:contextMenu.copyId")}
      </li>
      <li
        role="menuitem"
        data-action="copy-source"
        onClick={copy(async () => {
          const [record] = await invoke("get_questions", { ids: [questionId] });
          if (typeof record?.raw !== "string") throw new Error(questionId);
          return record.raw;
        }, "library:contextMenu.copyRawSuccess")}
      >
        {t("library:contextMenu.copyRaw")}
      </li>
      <li role="menuitem" data-action="copy-image" onClick={picture((card) => copyCardImage(card), () => t("library:contextMenu.copyImageSuccess"), "library:contextMenu.copyImageFailed")}>
        {t("library:contextMenu.copyImage")}
      </li>
      <li
        role="menuitem"
        data-action="download-png"
        onClick={picture((card) => downloadCardImage(card, questionId), (saved) => (saved ? t("library:contextMenu.pngDownloaded") : null), "library:contextMenu.pngDownloadFailed")}
      >
        {t("library:contextMenu.downloadPng")}
      </li>
      {props.onToggleTrash && (
        <>
          <li role="separator" className="kv-menu-separator" />
          <li role="menuitem" data-action="trash" onClick={act(props.onToggleTrash)}>
            {t(props.trashed ? "library:detail.restore" : "library:detail.moveToTrash")}
          </li>
        </>
      )}
    </ul>
  );
}
