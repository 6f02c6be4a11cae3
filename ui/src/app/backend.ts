// The one place the interface's start-up and providers reach the back end and the window shell.
// Everything here follows the page ↔ shell contract: commands by name with a JSON arguments
// object, authenticated events, the scan request flow and the shell's own facilities.
//
// Until the contract layer is linked in, this module answers as a page outside the window
// shell does: isShell() reads the marker the shell's relay sets on the document, and every
// call rejects with NOT_LINKED. Screens never call a command outside the shell, so a plain
// browser never sees that rejection.

export interface ScanReport {
  count: number;
  /** Files left out for a missing META id. */
  skipped?: number;
  duplicateId?: number;
  invalidUtf8Files?: string[];
}

export interface UpdateDownloadEvent {
  event: "Started" | "Progress" | "Finished";
  data?: { contentLength?: number | null; chunkLength?: number };
}

export interface FoundUpdate {
  version: string;
  download(onEvent: (e: UpdateDownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: { name: string; extensions: string[] }[];
}

export interface ConfirmDialogOptions {
  title?: string;
  okLabel?: string;
  cancelLabel?: string;
}

export interface NotificationFacility {
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<"granted" | "denied" | "default">;
  sendNotification(n: { title: string; body: string }): void | Promise<void>;
}

export const NOT_LINKED = "the page is not connected to the window shell";

function notLinked(): Promise<never> {
  return Promise.reject(new Error(NOT_LINKED));
}

/** Whether the page runs inside the window shell (the relay marks the document at its start). */
export function isShell(): boolean {
  return typeof document !== "undefined" && document.documentElement.dataset.kovrinShell === "1";
}

export function invokeCommand<T = unknown>(_name: string, _args?: Record<string, unknown>): Promise<T> {
  return notLinked();
}

export function invokeQuiet<T = unknown>(_name: string, _args?: Record<string, unknown>): Promise<T> {
  return notLinked();
}

export function listenAuthenticated<P = unknown>(_event: string, _handler: (payload: P) => void): Promise<() => void> {
  return notLinked();
}

export function scanLibrary(_path: string): Promise<ScanReport> {
  return notLinked();
}

export function openDialog(_options: OpenDialogOptions): Promise<string | string[] | null> {
  return notLinked();
}

export function confirmDialog(_message: string, _options?: ConfirmDialogOptions): Promise<boolean> {
  return notLinked();
}

export function appVersion(): Promise<string> {
  return notLinked();
}

export function relaunch(): Promise<void> {
  return notLinked();
}

/** The updater's check: the update found, or null when the application is up to date. */
export function checkUpdate(): Promise<FoundUpdate | null> {
  return notLinked();
}

/** The shell's desktop notifications. */
export function notifications(): Promise<NotificationFacility> {
  return notLinked();
}

/** Opens the system's notification settings. */
export function openNotificationSettings(): Promise<void> {
  return notLinked();
}
