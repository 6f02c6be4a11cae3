// What the MCP and REST parts of the developer tab share: their back end and toasts, the switch
// whose first switch-on asks for consent first, the busy flag around a call, the token copy
// through the web clipboard, and (from `BindChoice`) the bind behind the confirmation word.
import type { Invoke } from "../../ipc/commands";
import { BindChoice, type BindDialog } from "./bindConfirm";
import { toastFailure, type Toast, type Translate } from "../../shared/controller";
import type { TextClipboard } from "./clipboard";

export interface ServerSectionDeps {
  invoke: Invoke;
  libPath: string;
  toast: Toast;
  t: Translate;
  clipboard: TextClipboard | undefined;
}

interface SectionState {
  settings: { enabled_at?: string | null } | null;
  busy: boolean;
  /** The consent dialog of the first switch-on is open. */
  consent: boolean;
  bindDialog: BindDialog;
}

export abstract class ServerSection<S extends SectionState> extends BindChoice<S> {
  constructor(
    protected readonly deps: ServerSectionDeps,
    initial: S,
  ) {
    super(initial);
  }

  /** Switches the section on or off once any consent is given. */
  protected abstract applyEnabled(on: boolean): Promise<void>;

  protected fail(key: string, error: unknown): void {
    toastFailure(this.deps, key, error);
  }

  protected ok(key: string, values?: Record<string, unknown>): void {
    this.deps.toast({ level: "success", text: this.deps.t(key, values) });
  }

  /** Runs `work` with the section busy; a failure is toasted with `failKey`. */
  protected async whileBusy(failKey: string, work: () => Promise<void>): Promise<void> {
    this.set({ busy: true } as Partial<S>);
    try {
      await work();
    } catch (error) {
      this.fail(failKey, error);
    } finally {
      this.set({ busy: false } as Partial<S>);
    }
  }

  /** The switch: switching on for the first time opens the consent dialog instead. */
  async setEnabled(on: boolean): Promise<void> {
    if (on && !this.state().settings?.enabled_at) {
      this.set({ consent: true } as Partial<S>);
      return;
    }
    await this.applyEnabled(on);
  }

  cancelConsent(): void {
    this.set({ consent: false } as Partial<S>);
  }

  async confirmConsent(): Promise<void> {
    this.set({ consent: false } as Partial<S>);
    await this.applyEnabled(true);
  }

  /** Copies a token with the web clipboard (the shell grants no clipboard text write); whether
   *  it was copied. */
  protected async copyText(token: string): Promise<boolean> {
    const clip = this.deps.clipboard;
    if (!clip) {
      this.deps.toast({ level: "error", text: this.deps.t("settings:mcp.toast.clipboardUnavailable") });
      return false;
    }
    try {
      await clip.writeText(token);
      this.ok("settings:mcp.toast.tokenCopied");
      return true;
    } catch (error) {
      this.fail("settings:mcp.toast.tokenCopyFailed", error);
      return false;
    }
  }
}
