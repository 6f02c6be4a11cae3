// The settings tabs' confirmation box: a title, what is asked (the children), a cancel and a
// confirm button. Every text arrives as a text node.
import type { ReactNode } from "react";

export interface ConfirmDialogProps {
  title: string;
  /** The box's own class, by which its screen and tests find it. */
  className: string;
  cancelLabel: string;
  confirmLabel: string;
  confirmClassName: string;
  confirmDisabled?: boolean;
  /** "alertdialog" where confirming destroys something. */
  role?: "dialog" | "alertdialog";
  onCancel(): void;
  onConfirm(): void;
  children?: ReactNode;
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const { title, className, cancelLabel, confirmLabel, confirmClassName, confirmDisabled, role = "dialog", onCancel, onConfirm, children } = props;
  return (
    <div className="kv-modal" role={role} aria-modal="true" aria-label={title}>
      <div className={className}>
        <h3>{title}</h3>
        {children}
        <button type="button" onClick={onCancel}>
          {cancelLabel}
        </button>
        <button type="button" className={confirmClassName} disabled={confirmDisabled} onClick={onConfirm}>
          {confirmLabel}
        </button>
      </div>
    </div>
  );
}
