// The privacy tab's state and calls: the usage-telemetry consent (switching it off asks first,
// then clears the cloud's data before the consent goes), the locally kept copy of what was sent
// (shown and exported), the crash-report consent, the library's last interface calls and the
// redacted log export to a place the user chooses.
//
//   const p = new PrivacyController({ invoke, libPath, saveDialog, toast, t });
//   await p.load();                    // state().telemetry, state().crash
//   await p.setTelemetryConsent(false); // state().revoking: the confirmation is open
//   await p.revoke();
import type { Invoke } from "../../ipc/commands";
import type { InterfaceLogRow, TelemetryHistoryRow } from "../../ipc/generated/commands";
import type { SaveDialogOptions } from "../../shared/backend";
import { Controller, type Toast, type Translate } from "../../shared/controller";

const CALL_SOURCES: Record<string, string> = {
  mcp_stdio: "settings:privacy.callSource.mcpStdio",
  mcp_http: "settings:privacy.callSource.mcpHttp",
  http_api: "settings:privacy.callSource.httpApi",
};

/** Which interface a logged call came through, in words; an unknown source stays as it is. */
export function callSourceText(source: string, t: Translate): string {
  const key = CALL_SOURCES[source];
  return key ? t(key) : source;
}

const CALL_OUTCOMES: Record<string, string> = {
  ok: "settings:privacy.callStatus.ok",
  error: "settings:privacy.callStatus.error",
  method_not_found: "settings:privacy.callStatus.methodNotFound",
};

/** A logged call's outcome in words: the MCP outcome word, or the REST reply's status code. */
export function callStatusText(status: string, t: Translate): string {
  const key = CALL_OUTCOMES[status];
  if (key) return t(key);
  return /^\d{3}$/.test(status) ? t("settings:privacy.callStatus.http", { code: status }) : status;
}

export interface PrivacyState {
  /** The consents as stored; null until read. */
  telemetry: boolean | null;
  crash: boolean | null;
  /** The confirmation of withdrawing the telemetry consent is open. */
  revoking: boolean;
  /** What was sent, and the interface calls, once asked for. */
  history: TelemetryHistoryRow[] | null;
  calls: InterfaceLogRow[] | null;
  /** The log export's explanation is open. */
  exporting: boolean;
}

export interface PrivacyDeps {
  invoke: Invoke;
  libPath: string | null;
  saveDialog: (options: SaveDialogOptions) => Promise<string | null>;
  toast: Toast;
  t: Translate;
}

export class PrivacyController extends Controller<PrivacyState, PrivacyDeps> {
  constructor(deps: PrivacyDeps) {
    super({ telemetry: null, crash: null, revoking: false, history: null, calls: null, exporting: false }, deps);
  }

  /** Reads both consents; one that cannot be read shows as not given. */
  async load(): Promise<void> {
    const { invoke } = this.d;
    await Promise.all([
      invoke("telemetry_get_consent").then(
        (v) => this.set({ telemetry: v === true }),
        () => this.set({ telemetry: false }),
      ),
      invoke("crash_consent_state").then(
        (s) => this.set({ crash: s.consented === true }),
        () => this.set({ crash: false }),
      ),
    ]);
  }

  /** Giving the consent stores it; withdrawing it opens the confirmation first. */
  async setTelemetryConsent(on: boolean): Promise<void> {
    if (!on) {
      this.set({ revoking: true });
      return;
    }
    try {
      await this.d.invoke("telemetry_set_consent", { value: true });
      this.set({ telemetry: true });
    } catch (error) {
      this.fail("settings:privacy.toast.revokeFailed", error);
    }
  }

  cancelRevoke(): void {
    this.set({ revoking: false });
  }

  /** The confirmed withdrawal: the cloud's data is cleared, then the consent is taken back. */
  async revoke(): Promise<void> {
    const { invoke, toast, t } = this.d;
    this.set({ revoking: false });
    try {
      const cleared = await invoke("telemetry_clear_cloud");
      await invoke("telemetry_set_consent", { value: false });
      this.set({ telemetry: false });
      toast(
        cleared.cloud_deleted || cleared.cloud_async
          ? { level: "success", text: t("settings:privacy.toast.cloudCleared") }
          : { level: "warning", text: t("settings:privacy.toast.cloudClearPartial") },
      );
    } catch (error) {
      this.fail("settings:privacy.toast.revokeFailed", error);
    }
  }

  async viewHistory(): Promise<void> {
    try {
      this.set({ history: await this.d.invoke("telemetry_view_history", { limit: 50 }) });
    } catch (error) {
      this.fail("settings:privacy.toast.loadHistoryFailed", error);
    }
  }

  /** The kept copy of what was sent, to a file the user chooses (nothing when cancelled). */
  async exportHistory(): Promise<void> {
    const path = await this.d.saveDialog({ defaultPath: "kovrin-telemetry.json", filters: [{ name: "JSON", extensions: ["json"] }] }).catch(() => null);
    if (!path) return;
    try {
      await this.d.invoke("telemetry_export_history", { path });
      this.d.toast({ level: "success", text: this.d.t("settings:privacy.toast.exported", { path }) });
    } catch (error) {
      this.fail("settings:privacy.toast.exportFailed", error);
    }
  }

  /** The library's last interface calls; nothing without a library. */
  async viewCalls(): Promise<void> {
    const { libPath } = this.d;
    if (!libPath) return;
    try {
      this.set({ calls: await this.d.invoke("interface_log_recent", { libPath, limit: 50 }) });
    } catch (error) {
      this.fail("settings:privacy.toast.loadInterfaceLogsFailed", error);
    }
  }

  openExport(): void {
    this.set({ exporting: true });
  }

  closeExport(): void {
    this.set({ exporting: false });
  }

  /** The redacted logs to a file the user chooses; the explanation closes either way. */
  async exportLogs(): Promise<void> {
    const path = await this.d.saveDialog({ defaultPath: "kovrin-logs.zip", filters: [{ name: "ZIP", extensions: ["zip"] }] }).catch(() => null);
    this.set({ exporting: false });
    if (!path) return;
    try {
      const s = await this.d.invoke("export_logs_bundle", { path });
      this.d.toast({ level: "success", text: this.d.t("errors:export.success", { entryCount: s.entry_count, fileCount: s.file_count }) });
    } catch (error) {
      this.d.toast({ level: "error", text: this.d.t("errors:export.failed", { message: this.words(error) }) });
    }
  }

  async setCrashConsent(on: boolean): Promise<void> {
    try {
      await this.d.invoke("crash_set_consent", { consented: on });
      this.set({ crash: on });
    } catch (error) {
      this.fail("settings:crashOnboarding.consentSaveFailed", error);
    }
  }
}
