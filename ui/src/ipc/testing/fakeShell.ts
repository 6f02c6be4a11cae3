// A scripted window shell for tests: commands answer from a table of handlers, events are
// pushed with `emit`, and every call and subscription is recorded.
import type { Shell, Unlisten } from "../shell";

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeShell implements Shell {
  present = true;
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  listenFailures = new Set<string>();
  private readonly handlers = new Map<string, Handler>();

  /** Answers `cmd` with the handler's value; a thrown value becomes the rejection. */
  on(cmd: string, handler: Handler): this {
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
