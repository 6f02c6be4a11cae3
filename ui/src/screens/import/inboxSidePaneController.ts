// The rows the inbox's side pane keeps its item fresh with and moves among: the inbox of the bound
// library, read again after each change of it. Only the newest read counts, and the rows read for
// one library are never shown for another; a failed read keeps what the pane had (the inbox
// screen reports its own loading failures).
//
//   const rows = new InboxRowsController({ invoke, libPath });
//   await rows.load();       // rows.list(): the rows of the bound library, null until read
import type { Invoke } from "../../ipc/commands";
import { Controller, Latest } from "../../shared/controller";
import type { InboxItem } from "./inboxModel";

export interface InboxRowsState {
  /** The rows of the last read and the library they were read for; null before the first. */
  rows: { lib: string; items: InboxItem[] } | null;
}

export interface InboxRowsDeps {
  invoke: Invoke;
  libPath: string;
}

export class InboxRowsController extends Controller<InboxRowsState, InboxRowsDeps> {
  private readonly reads = new Latest();

  constructor(deps: InboxRowsDeps) {
    super({ rows: null }, deps);
  }

  async load(): Promise<void> {
    const lib = this.d.libPath;
    await this.runLoad(this.reads, () => this.d.invoke("inbox_list", { libPath: lib }), {
      done: (reply) => this.set({ rows: { lib, items: Array.isArray(reply) ? (reply as InboxItem[]) : [] } }),
    });
  }

  /** The rows of the bound library; null until they were read. */
  list(): InboxItem[] | null {
    const { rows } = this.state();
    return rows && rows.lib === this.d.libPath ? rows.items : null;
  }
}
