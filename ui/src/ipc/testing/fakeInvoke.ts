// A test's back end behind the typed command call: each command answers from a handler typed by
// its row (it gets the arguments as sent, defaults filled in, and gives the command's result or
// throws its error), and every call is recorded. A command without a handler rejects as the
// shell does ("Command <name> not found"). `onRaw` answers off the contract: for a test of how
// the interface meets a malformed or partial answer. A `before` hook sees every call ahead of
// its handler; what it throws is the call's rejection (a service that is down, say). The table
// is read at each call, so a test may change it between calls.
//
//   const back = new FakeBackend({ get_questions: ({ ids }) => ids.map((qid) => ({ qid, raw: SOURCE })) });
//   render(<Detail invoke={back.invoke} … />);
//   expect(back.callsOf("get_questions")).toEqual([{ ids: ["q-1"] }]);
import { prepareArgs, type CommandArgMap, type CommandName, type Invoke } from "../commands";
import type { CommandHandler } from "./fakeShell";

/** One handler per command, each typed by the command's row. */
export type CommandHandlers = { [N in CommandName]?: CommandHandler<N> };

type RawHandler = (args: Record<string, unknown>) => unknown;

/** A call as a mock function records one: the name and the arguments as sent. */
export type RecordedCall = [name: string, args: Record<string, unknown>];

export class FakeBackend {
  /** Every call in order, with its arguments as sent. */
  readonly calls: RecordedCall[] = [];
  private readonly handlers: Record<string, RawHandler | undefined>;
  private readonly before?: (name: string, args: Record<string, unknown>) => void;

  constructor(handlers: CommandHandlers = {}, options: { before?: (name: string, args: Record<string, unknown>) => void } = {}) {
    this.handlers = handlers as Record<string, RawHandler | undefined>;
    this.before = options.before;
  }

  /** Answers `name` with `handler` from now on (in place of an earlier one). */
  on<N extends CommandName>(name: N, handler: CommandHandler<N>): this {
    this.handlers[name] = handler as RawHandler;
    return this;
  }

  /** Answers `name` with a value off the contract. */
  onRaw(name: string, handler: RawHandler): this {
    this.handlers[name] = handler;
    return this;
  }

  /** The arguments of each call of `name`, in order. */
  callsOf<N extends CommandName>(name: N): CommandArgMap[N][] {
    return this.calls.filter(([n]) => n === name).map(([, args]) => args as CommandArgMap[N]);
  }

  /** The names called, in order. */
  names(): string[] {
    return this.calls.map(([n]) => n);
  }

  /** The typed call, as the interface's modules take it. */
  readonly invoke: Invoke = ((name: CommandName, args?: object) => this.answer(name, prepareArgs(name, args))) as Invoke;

  private async answer(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push([name, args]);
    this.before?.(name, args);
    const handler = Object.hasOwn(this.handlers, name) ? this.handlers[name] : undefined;
    if (!handler) throw `Command ${name} not found`;
    return handler(args);
  }
}
