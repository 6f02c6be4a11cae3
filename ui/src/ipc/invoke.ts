// The two ways the interface calls a back-end command, the telemetry they report, and the log
// forwarding every other module of this folder uses.
//
//   const ids = await invokeCommand("search", { query });        // reports command.invoked
//   const path = await invokeQuiet("resolve_media", { … });       // reports nothing
//
// A failing command rejects with the back end's error value unchanged (an AppError object or a
// string). Telemetry and log forwarding never throw and never reject.
import { prepareArgs, type ArgsParam, type CommandName, type CommandResult, type QuestionRaw } from "./commands";
import { getShell } from "./shell";

const QUIET_NAMES: ReadonlySet<string> = new Set([
  "interface_log_recent",
  "export_logs_bundle",
  "resolve_media",
  "render_concurrency_limit",
  "render_rich_block",
  "save_question_card_png",
]);

/** Whether a command goes without telemetry: reporting must never report itself, and the
 *  frequent media and render calls stay out of the statistics. */
export function isQuietCommand(name: string): boolean {
  return name.startsWith("telemetry_") || name.startsWith("crash_") || QUIET_NAMES.has(name);
}

const CODE_PATTERN = /[EV]-[A-Z0-9-]+/;

/** The {code, kind} that error.occurred reports for any failure value. */
export function telemetryErrorCode(error: unknown): { code: string; kind: string } {
  if (error instanceof Error) {
    return { code: CODE_PATTERN.exec(error.message)?.[0] ?? "unknown", kind: "error" };
  }
  if (typeof error === "object" && error !== null) {
    const e = error as Record<string, unknown>;
    const code = typeof e.code === "string" ? e.code : typeof e.rule === "string" ? e.rule : "unknown";
    return { code, kind: typeof e.kind === "string" ? e.kind : "unknown" };
  }
  if (typeof error === "string") {
    return { code: CODE_PATTERN.exec(error)?.[0] ?? "unknown", kind: "string" };
  }
  return { code: "unknown", kind: "unknown" };
}

let telemetryClientReady = false;

/** Set once the analytics client is set up; until then no telemetry is sent. */
export function setTelemetryClientReady(ready: boolean): void {
  telemetryClientReady = ready;
}

/** Reports one telemetry event through the back end; failures are ignored. */
export function captureTelemetry(event: string, properties: Record<string, unknown> = {}): void {
  if (!telemetryClientReady) return;
  if (!getShell().present) return;
  invokeQuiet("telemetry_capture", { event: { event, distinct_id: "", properties } }).catch(() => {});
}

/** Whether the user consented to telemetry; false while the analytics client is not set up. */
export async function getTelemetryConsent(): Promise<boolean> {
  if (!telemetryClientReady) return false;
  return (await invokeQuiet("telemetry_get_consent")) === true;
}

/** The call without telemetry. */
export function invokeQuiet<N extends CommandName>(name: N, ...args: ArgsParam<N>): Promise<CommandResult<N>> {
  return getShell().invoke(name, prepareArgs(name, args[0])) as Promise<CommandResult<N>>;
}

const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

/** The ordinary call: reports error.occurred on failure, then command.invoked in both cases. */
export async function invokeCommand<N extends CommandName>(name: N, ...args: ArgsParam<N>): Promise<CommandResult<N>> {
  if (isQuietCommand(name)) return invokeQuiet(name, ...args);
  const start = now();
  try {
    return await invokeQuiet(name, ...args);
  } catch (error) {
    captureTelemetry("error.occurred", telemetryErrorCode(error));
    throw error;
  } finally {
    captureTelemetry("command.invoked", { commandName: name, durationMs: Math.round(now() - start) });
  }
}

export type LogLevel = "trace" | "debug" | "info" | "warn" | "error";

const CONSOLE: Record<LogLevel, "debug" | "info" | "warn" | "error"> = {
  trace: "debug",
  debug: "debug",
  info: "info",
  warn: "warn",
  error: "error",
};

/** The interface's log line: into the back end's log, or the console outside the shell. */
export function log(level: LogLevel, message: string, fields?: Record<string, unknown>): void {
  if (!getShell().present) {
    const line = `[log:${level}] ${message}`;
    if (fields) console[CONSOLE[level]](line, fields);
    else console[CONSOLE[level]](line);
    return;
  }
  invokeCommand("log", { level, message, fields: fields ?? null }).catch(() => {});
}

/** The sources of questions by id; an empty list is answered here without a call. */
export async function getQuestions(ids: string[]): Promise<QuestionRaw[]> {
  if (ids.length === 0) return [];
  return invokeCommand("get_questions", { ids });
}
