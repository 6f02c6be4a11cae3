// A scripted window shell for tests: commands answer from a table of handlers, events are
// pushed with `emit`, and every call and subscription is recorded.
import type { CommandArgMap, CommandName, CommandResult } from "../commands";
import type { Shell, Unlisten } from "../shell";

type Handler = (args: Record<string, unknown>) => unknown;

/** A fake back-end command: it reads the arguments as sent and answers as its row does. */
export type CommandHandler<N extends CommandName> = (args: CommandArgMap[N]) => CommandResult<N> | Promise<CommandResult<N>>;

export class FakeShell implements Shell {
  present = true;
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  listenFailures = new Set<string>();
  private readonly handlers = new Map<string, Handler>();

  /** Answers `cmd` with the handler's value; a thrown value becomes the rejection. A back-end
   *  command's handler is typed by its row; the shell's own facilities are "plugin:…" names. */
  on<N extends CommandName>(cmd: N, handler: CommandHandler<N>): this;
  on(cmd: `plugin:${string}`, handler: Handler): this;
  on(cmd: string, handler: Handler | CommandHandler<CommandName>): this {
    this.handlers.set(cmd, handler as Handler);
    return this;
  }

  /** Answers `cmd` with a value off the contract: for a test of how the interface meets a
   *  malformed or partial answer, or a table whose command names and answers are data. */
  onRaw(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    if (this.listenFailures.has(event)) throw `cannot listen to ${event}`;
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const own = (p: unknown) => handler(p);
    set.add(own);
    return () => void set.delete(own);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  assetUrl(path: string): string {
    return `asset://localhost/${encodeURIComponent(path)}`;
  }
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
