// The conflict poll behind the toolbar's 同步 button: every 5 s and whenever the window gains
// focus it lists the library's cloud-drive conflict copies (and the cloud's conflicts where
// this build has them); a grown local total raises the conflict notification. The first
// conflict to open is a text pair or orphan, then an asset, then a folder, then a cloud one.
import type { Invoke } from "../ipc/commands";
import type { AssetConflict, CloudConflict, ConflictOverview, DirConflict } from "../ipc/generated/commands";
import { isAbsentCommand } from "../shared/backend";

export const POLL_MS = 5000;

export type OpenConflict =
  | { kind: "text"; entry: DirConflict; orphan: boolean }
  | { kind: "asset"; entry: AssetConflict }
  | { kind: "dir"; entry: DirConflict }
  | { kind: "cloud"; entry: CloudConflict };

export interface ConflictState {
  local: ConflictOverview | null;
  cloud: CloudConflict[];
}

export function localTotal(o: ConflictOverview | null): number {
  return o ? o.pairs.length + o.orphans.length + o.assets.length + o.dirs.length : 0;
}

export function total(s: ConflictState): number {
  return localTotal(s.local) + s.cloud.length;
}

/** The conflict a click on the button opens. */
export function firstConflict(s: ConflictState): OpenConflict | null {
  const o = s.local;
  if (o?.pairs[0]) return { kind: "text", entry: o.pairs[0], orphan: false };
  if (o?.orphans[0]) return { kind: "text", entry: o.orphans[0], orphan: true };
  if (o?.assets[0]) return { kind: "asset", entry: o.assets[0] };
  if (o?.dirs[0]) return { kind: "dir", entry: o.dirs[0] };
  if (s.cloud[0]) return { kind: "cloud", entry: s.cloud[0] };
  return null;
}

export interface PollDeps {
  invoke: Invoke;
  /** The local total grew to `count`. */
  onGrown: (count: number) => void;
  onChange: (s: ConflictState) => void;
}

/** One round of the poll: both lists (a list that fails keeps its last content). */
export class ConflictPoll {
  private state: ConflictState = { local: null, cloud: [] };
  private lastLocal: number | null = null;

  constructor(private readonly deps: PollDeps) {}

  current(): ConflictState {
    return this.state;
  }

  async refresh(): Promise<ConflictState> {
    const { invoke } = this.deps;
    const [local, cloud] = await Promise.allSettled([
      invoke("list_conflicts"),
      invoke("cloud_sync_list_conflicts"),
    ]);
    const next: ConflictState = {
      local: local.status === "fulfilled" ? local.value : this.state.local,
      cloud:
        cloud.status === "fulfilled"
          ? Array.isArray(cloud.value)
            ? cloud.value
            : []
          : isAbsentCommand(cloud.reason, "cloud_sync_list_conflicts")
            ? []
            : this.state.cloud,
    };
    this.state = next;
    const n = localTotal(next.local);
    if (this.lastLocal !== null && n > this.lastLocal) this.deps.onGrown(n);
    this.lastLocal = n;
    this.deps.onChange(next);
    return next;
  }
}
