// The privacy tab's list of contributed questions: loading it (a failure keeps what was shown),
// revoking one, and revoking all after a confirmation; each revoke reloads the list.
//
//   const c = new ContributionsController({ invoke, toast, t });
//   await c.load();
//   await c.revoke("c-1");      // or: c.askRevokeAll(); await c.revokeAll();
import type { Invoke } from "../../ipc/commands";
import type { ContributionSummary } from "../../ipc/generated/commands";
import { errorCode, sameCode, teacherDetail } from "../../i18n/errorText";
import { Observable, toastFailure, type Toast, type Translate } from "../../shared/controller";

export interface ContributionsState {
  /** null until the first list arrived. */
  list: ContributionSummary[] | null;
  activeCount: number;
  busy: boolean;
  confirmAll: boolean;
}

/** The status line's key: public, being withdrawn by the service, or purged. */
export function contributionStatus(c: ContributionSummary): string {
  if (c.purgeCompletedAt) return "settings:contributions.status.purged";
  if (c.revokedAt) return "settings:contributions.status.revokingAlmostDone";
  return "settings:contributions.status.active";
}

const NOT_SIGNED_IN = "E-CONTRIB-NOT-LOGGED-IN";

export class ContributionsController extends Observable<ContributionsState> {
  constructor(private readonly deps: { invoke: Invoke; toast: Toast; t: Translate }) {
    super({ list: null, activeCount: 0, busy: false, confirmAll: false });
  }

  async load(): Promise<void> {
    try {
      const got = await this.deps.invoke("contribution_list");
      this.set({ list: got.contributions, activeCount: got.activeCount });
    } catch (error) {
      // Signed out there is nothing contributed to list, and nothing went wrong: say nothing.
      if (!sameCode(errorCode(error), NOT_SIGNED_IN)) this.deps.toast({ level: "error", text: teacherDetail(this.deps.t, error) });
      if (this.state().list === null) this.set({ list: [] });
    }
  }

  askRevokeAll(open = true): void {
    this.set({ confirmAll: open });
  }

  async revoke(contributionId: string): Promise<void> {
    await this.run({ kind: "single", contributionId }, "settings:contributions.revokeSuccess");
  }

  async revokeAll(): Promise<void> {
    this.set({ confirmAll: false });
    await this.run({ kind: "all" }, "settings:contributions.revokeAllSuccess");
  }

  private async run(target: { kind: string; contributionId?: string }, done: string): Promise<void> {
    const { invoke, toast, t } = this.deps;
    this.set({ busy: true });
    try {
      await invoke("contribution_revoke", { target });
      toast({ level: "success", text: t(done) });
    } catch (error) {
      toastFailure(this.deps, "settings:contributions.revokeError", error);
    } finally {
      this.set({ busy: false });
    }
    await this.load();
  }
}
