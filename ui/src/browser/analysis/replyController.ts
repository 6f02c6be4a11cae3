// One figure of the analysis view apart from its drawing: the reply of one command, read again
// when the view asks with other arguments; only the newest reply is applied, and a failed one
// keeps the figure already on screen (the failure goes to the view's report).
//
//   const r = new ReplyController({ invoke, name: "quality_matrix", read: qualityOf, onFailure });
//   await r.ask({});            // state().data, state().loading
import { argsFor, type CallArgs, type CommandName, type CommandResult, type Invoke } from "../../ipc/commands";
import { Controller, Latest } from "../../shared/controller";

export interface ReplyState<T> {
  data: T | null;
  loading: boolean;
}

export interface ReplyDeps<N extends CommandName, T> {
  invoke: Invoke;
  name: N;
  /** What the view draws of the reply. */
  read: (reply: CommandResult<N>) => T;
  onFailure: (error: unknown) => void;
}

export class ReplyController<N extends CommandName, T> extends Controller<ReplyState<T>, ReplyDeps<N, T>> {
  private readonly reads = new Latest();

  constructor(deps: ReplyDeps<N, T>) {
    super({ data: null, loading: false }, deps);
  }

  async ask(args: CallArgs<N>): Promise<void> {
    const { invoke, name } = this.d;
    await this.runLoad(this.reads, () => invoke(name, ...argsFor(name, args)), {
      done: (reply) => this.set({ data: this.d.read(reply) }),
      failed: (error) => this.d.onFailure(error),
      loading: "loading",
    });
  }
}
