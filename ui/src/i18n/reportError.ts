// Shows an error the way its kind asks for (an error or warning toast, sometimes with a retry
// action) and files it in the notification centre on its channel. Unknown errors get a toast
// only. Never throws.
//
//   reportError({ i18n, centre, toast }, error, () => save());
import type { i18n as I18n } from "i18next";
import { asAppError, errorText, keyText, type AppError } from "./errorText";
import type { Channel, NotificationCenter } from "./notificationCenter";

export interface Toast {
  level: "error" | "warning";
  text: string;
  action?: { label: string; run: () => void };
}

export interface ErrorReporting {
  i18n: I18n;
  centre: NotificationCenter;
  toast: (toast: Toast) => void;
}

/** The centre channel of an error; undefined for an unknown error, which is not filed. */
export function channelOf(error: unknown): Channel | undefined {
  const e = asAppError(error);
  if (!e) return undefined;
  switch (e.kind) {
    case "command":
    case "external":
      return "diagnostic";
    case "lint":
      return "problem";
    case "backgroundTask":
      return "notification";
    case "fileEvent":
      return e.severity === "error" && (e.event === "diskFull" || e.event === "corruptLibrary")
        ? "blocking"
        : "notification";
    case "panic":
      return "blocking";
  }
}

function retryAllowed(e: AppError): boolean {
  if (e.kind === "command") {
    const ctx = e.context;
    return typeof ctx === "object" && ctx !== null && (ctx as { retry?: unknown }).retry === true;
  }
  return e.kind === "external" && e.retryable === true;
}

/** The toast an error shows; the retry action only where the error allows it and a handler is given. */
export function toastOf(i18n: I18n, error: unknown, onRetry?: () => void): Toast {
  const e = asAppError(error);
  if (!e) return { level: "error", text: errorText(i18n, error) };
  let toast: Toast;
  switch (e.kind) {
    case "lint":
      toast = { level: "warning", text: errorText(i18n, e) };
      break;
    case "backgroundTask":
      toast = { level: "warning", text: keyText(i18n, e.messageKey ?? "", e.detail) };
      break;
    default:
      toast = { level: "error", text: errorText(i18n, e) };
  }
  if (onRetry && retryAllowed(e)) {
    toast.action = { label: String(i18n.t("common:action.retry")), run: onRetry };
  }
  return toast;
}

/** Shows the error's toast and files it in the centre (unknown errors are not filed). */
export function reportError(r: ErrorReporting, error: unknown, onRetry?: () => void): void {
  const channel = channelOf(error);
  if (channel) r.centre.add(channel, error);
  r.toast(toastOf(r.i18n, error, onRetry));
}
