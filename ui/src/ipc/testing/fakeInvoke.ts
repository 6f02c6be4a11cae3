// A test's stand-in for the typed command call: a script over command names and the argument
// objects as passed, answering whatever the test scripts (a partial record, a rejection). The
// script stays a plain function, so a vi.fn keeps recording its calls.
//
//   const invoke = vi.fn(async (name: string) => (name === "subjects" ? ["数学"] : null));
//   render(<Detail invoke={looseInvoke(invoke)} … />);
import type { CommandName, Invoke } from "../commands";

export type InvokeScript = (name: CommandName, args: Record<string, unknown>) => unknown;

/** The script as an Invoke: the same function, its answers taken as the commands' results. */
export function looseInvoke(script: InvokeScript): Invoke {
  return script as unknown as Invoke;
}
