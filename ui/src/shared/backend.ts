// The one place the interface's start-up and providers reach the back end and the window shell:
// a narrow view of the contract layer in ../ipc (commands by name with a JSON arguments object,
// authenticated events, the scan request flow and the shell's own facilities), so the providers
// and their tests depend on these few functions only.
import * as facilities from "../ipc/facilities";
import { listenAuthenticated as listenIpc } from "../ipc/events";
import { captureTelemetry, invokeCommand, invokeQuiet, log, setTelemetryClientReady } from "../ipc/invoke";
import type { ScanReport } from "../ipc/commands";
import { scanLibrary as scanIpc } from "../ipc/scan";
import { getShell } from "../ipc/shell";

export type { ScanReport };

/** One step of an update's download as the updater reports it. */
export interface UpdateDownloadEvent {
  event: "Started" | "Progress" | "Finished";
  data?: { contentLength?: number | null; chunkLength?: number };
}

/** An update the check found: its version, and its download and install. */
export interface FoundUpdate {
  version: string;
  download(onEvent: (e: UpdateDownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
}

/** Thrown (rejected) by the check when the updater facility cannot be loaded at all. */
export class UpdaterUnavailable extends Error {}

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


/** Whether a failed call's answer says that `name` has no row in the back end's command table
 *  or among the shell's own commands. The shell answers such a call with one fixed value, the
 *  plain string "Command <name> not found" with the name as sent; it is never translated and no
 *  handler's error has that form (those are AppError objects or their own texts), so that exact
 *  value for that exact name is the answer's code. Nothing else counts, whatever its text says. */
export function isAbsentCommand(error: unknown, name: string): boolean {
  return typeof error === "string" && error === `Command ${name} not found`;
}

const absenceLogged = new Set<string>();

/** For a failed call of `name`: true when the feature behind it is absent (isAbsentCommand),
 *  which is then logged the first time per command and page life; false for a real failure. */
export function featureAbsent(name: string, error: unknown): boolean {
  if (!isAbsentCommand(error, name)) return false;
  if (!absenceLogged.has(name)) {
    absenceLogged.add(name);
    log("info", "[backend] feature not provided by this build", { command: name });
  }
  return true;
}

/** Whether the page runs inside the window shell (the relay marks the document at its start). */
export function isShell(): boolean {
  return getShell().present;
}

/** The two calls of a back-end command, typed by its row (see ../ipc/invoke). */
export { invokeCommand, invokeQuiet };

export function listenAuthenticated<P = unknown>(event: string, handler: (payload: P) => void): Promise<() => void> {
  return listenIpc(event, (payload) => handler(payload as P));
}

export function scanLibrary(path: string): Promise<ScanReport> {
  return scanIpc(path);
}

export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  if (options.directory) return facilities.chooseFolder(options.title);
  return facilities.chooseFiles({ multiple: options.multiple ?? false, title: options.title, filters: options.filters });
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

/** A path to save to, or null when the user cancelled. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return facilities.chooseSavePath(options);
}

export function confirmDialog(message: string, options: ConfirmDialogOptions = {}): Promise<boolean> {
  return facilities.confirmDialog(message, options);
}

export function appVersion(): Promise<string> {
  return facilities.appVersion();
}

export function relaunch(): Promise<void> {
  return facilities.relaunch();
}

const UPDATER_CHECK = "plugin:updater|check";

/** The updater's check: the update found, or null when the application is up to date. A shell
 *  without an updater (or a page outside the shell) is UpdaterUnavailable, not a failure. */
export async function checkUpdate(): Promise<FoundUpdate | null> {
  if (!getShell().present) throw new UpdaterUnavailable("no window shell");
  let found: facilities.UpdateInfo | null;
  try {
    found = await facilities.checkForUpdate();
  } catch (error) {
    if (featureAbsent(UPDATER_CHECK, error)) throw new UpdaterUnavailable(String(error));
    throw error;
  }
  if (!found) return null;
  const update = found;
  return {
    version: update.version,
    download: (onEvent) => facilities.downloadUpdate(update, (p) => onEvent({ event: p.event })),
    install: () => facilities.installUpdate(update),
  };
}

/** The shell's desktop notifications. */
export async function notifications(): Promise<NotificationFacility> {
  return {
    isPermissionGranted: () => facilities.notificationPermissionGranted(),
    requestPermission: async () => ((await facilities.requestNotificationPermission()) ? "granted" : "denied"),
    sendNotification: (n) => facilities.sendNotification(n.title, n.body),
  };
}

/** Opens an address in the system browser. */
export function openInBrowser(url: string): Promise<void> {
  return facilities.openUrl(url);
}

/** Opens the system's notification settings. */
export function openNotificationSettings(): Promise<void> {
  const mac = typeof navigator !== "undefined" && /Mac/i.test(navigator.platform);
  return facilities.openUrl(
    mac ? "x-apple.systempreferences:com.apple.preference.notifications" : "ms-settings:notifications",
  );
}

/** Interface telemetry through the back end; sent only once the analytics client is set up. */
export { captureTelemetry, setTelemetryClientReady };
