// The commands the interface sends to the back end. Their argument and result types, error
// codes and events are generated from the back end's command registry (generated/commands.ts,
// written by the build; rows still to come are declared once in interface-commands.txt); this
// file adds what the interface does on its own side: the values filled in for keys a caller
// leaves out. A command whose handler is not in the program yet answers "Command … not found".
//
//   const ids = await invokeCommand("search", { query: { selKind: "all", sort: "", types: [] } });
import type { CommandArgMap, CommandResultMap } from "./generated/commands";

export type {
  AppEventPayloadMap,
  BrowseQuery,
  CommandArgMap,
  CommandErrorCodeMap,
  CommandResultMap,
  QuestionRaw,
  RenderOpts,
  RichBlockReply,
  ScanReport,
  TelemetryEvent,
} from "./generated/commands";
export { COMMAND_EVENTS, COMMAND_KEYS, PENDING_COMMANDS, UNCALLED_COMMANDS } from "./generated/commands";

export type NoArgs = Record<string, never>;

export type CommandName = keyof CommandArgMap;

/** One row of `import_estimate_windows`: a file and the AI windows its import will take. */
export type ImportWindowEstimate = CommandResultMap["import_estimate_windows"][number];

export type CommandResult<N extends CommandName> = CommandResultMap[N];

/** The value sent for a key the caller leaves out ("false unless given", "50 unless given"). */
const ARG_DEFAULTS = {
  telemetry_view_history: { limit: 50 },
  interface_log_recent: { limit: 50 },
  create_library: { force: false },
  import_approve: { markReview: false },
  ai_detect_ollama: { force: false },
  ai_detect_lmstudio: { force: false },
  ai_list_models: { force: false },
  ai_admin_logs_query: { offset: 0, limit: 100 },
} as const satisfies { readonly [N in CommandName]?: Partial<CommandArgMap[N]> };

type Defaulted<N extends CommandName> = N extends keyof typeof ARG_DEFAULTS
  ? keyof (typeof ARG_DEFAULTS)[N] & keyof CommandArgMap[N]
  : never;

/** The argument object a caller writes: keys with a default may be left out. */
export type CallArgs<N extends CommandName> = [Defaulted<N>] extends [never]
  ? CommandArgMap[N]
  : Omit<CommandArgMap[N], Defaulted<N>> & Partial<Pick<CommandArgMap[N], Defaulted<N>>>;

/** The argument list of a call: commands whose keys may all be left out take none. */
export type ArgsParam<N extends CommandName> = {} extends CallArgs<N> ? [args?: CallArgs<N>] : [args: CallArgs<N>];

/** A call of a back-end command: its arguments and answer are those of the command's row. Every
 *  module that calls commands, or is handed a way to call them, takes this one type. */
export type Invoke = <N extends CommandName>(name: N, ...args: ArgsParam<N>) => Promise<CommandResult<N>>;

/** The argument list of a call of `name` with `args`, for a caller generic over the name (whose
 *  argument list the compiler cannot work out until the name is known). */
export function argsFor<N extends CommandName>(_name: N, args: CallArgs<N>): ArgsParam<N> {
  return [args] as ArgsParam<N>;
}

/** The argument object as sent: defaults filled in, undefined keys left out. */
export function prepareArgs(name: string, args: object | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const defaults = (ARG_DEFAULTS as Record<string, Readonly<Record<string, unknown>> | undefined>)[name];
  if (defaults) Object.assign(out, defaults);
  if (args) {
    for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  }
  return out;
}
