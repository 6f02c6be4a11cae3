import { describe, expect, it, vi } from "vitest";
import type { TelemetryClearResult } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { callSourceText, callStatusText, PrivacyController } from "./privacy";

const ioError = (detail: string) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail, context: null });
const cleared = (over: Partial<TelemetryClearResult>): TelemetryClearResult => ({ cloud_deleted: false, cloud_async: false, local_cleared: true, cloud_error: null, ...over });

function make(clear: () => TelemetryClearResult, opts: { unreadable?: boolean; path?: string | null } = {}) {
  const state = { telemetry: true };
  const back = new FakeBackend({
    telemetry_get_consent: () => (opts.unreadable ? Promise.reject(ioError("读不了")) : state.telemetry),
    crash_consent_state: () => (opts.unreadable ? Promise.reject(ioError("读不了")) : { consentSet: true, consented: true, hasPendingCrash: false }),
    telemetry_clear_cloud: clear,
    telemetry_set_consent: ({ value }) => ((state.telemetry = value), null),
    export_logs_bundle: ({ path }) => ({ entry_count: 1, file_count: 1, bytes: 1, out_path: path }),
  });
  const toasts: string[] = [];
  const saveDialog = vi.fn(async () => opts.path ?? null);
  const p = new PrivacyController({ invoke: back.invoke, libPath: null, saveDialog, toast: (x) => toasts.push(`${x.level} ${x.text}`), t: (k, v) => (v ? `${k}|${String(v.error)}` : k) });
  return { p, back, state, toasts, saveDialog };
}

describe("a logged call in words", () => {
  const t = (k: string, v?: Record<string, unknown>) => (v ? `${k}|${JSON.stringify(v)}` : k);
  it.each([
    ["mcp_stdio", "settings:privacy.callSource.mcpStdio"],
    ["mcp_http", "settings:privacy.callSource.mcpHttp"],
    ["http_api", "settings:privacy.callSource.httpApi"],
    ["later_source", "later_source"],
  ])("the source %s", (source, want) => {
    expect(callSourceText(source, t)).toBe(want);
  });

  it.each([
    ["ok", "settings:privacy.callStatus.ok"],
    ["error", "settings:privacy.callStatus.error"],
    ["method_not_found", "settings:privacy.callStatus.methodNotFound"],
    ["200", 'settings:privacy.callStatus.http|{"code":"200"}'],
    ["404", 'settings:privacy.callStatus.http|{"code":"404"}'],
    ["2000", "2000"],
  ])("the outcome %s", (status, want) => {
    expect(callStatusText(status, t)).toBe(want);
  });
});

describe("PrivacyController", () => {
  it.each([
    ["the cloud deleted its data", () => cleared({ cloud_deleted: true }), false, "success settings:privacy.toast.cloudCleared"],
    ["the cloud deletes it later", () => cleared({ cloud_async: true }), false, "success settings:privacy.toast.cloudCleared"],
    ["the cloud kept it", () => cleared({ cloud_error: "超时" }), false, "warning settings:privacy.toast.cloudClearPartial"],
    [
      "the clearing failed: the consent stays",
      () => {
        throw ioError("云端不可达");
      },
      true,
      "error settings:privacy.toast.revokeFailed|云端不可达",
    ],
  ])("withdrawing asks first, then clears the cloud before the consent goes: %s", async (_name, clear, stays, toast) => {
    const h = make(clear);
    await h.p.load();
    await h.p.setTelemetryConsent(false);
    expect(h.p.state().revoking).toBe(true);
    expect(h.back.names()).toEqual(["telemetry_get_consent", "crash_consent_state"]);
    await h.p.revoke();
    expect(h.back.names().slice(2)).toEqual(stays ? ["telemetry_clear_cloud"] : ["telemetry_clear_cloud", "telemetry_set_consent"]);
    expect(h.p.state()).toMatchObject({ revoking: false, telemetry: stays });
    expect(h.state.telemetry).toBe(stays);
    expect(h.toasts).toEqual([toast]);
  });

  it("consents that cannot be read show as not given", async () => {
    const h = make(() => cleared({}), { unreadable: true });
    await h.p.load();
    expect(h.p.state()).toMatchObject({ telemetry: false, crash: false });
  });

  it("a cancelled save place closes the log export's explanation and exports nothing", async () => {
    const h = make(() => cleared({}));
    h.p.openExport();
    await h.p.exportLogs();
    expect(h.saveDialog).toHaveBeenCalledWith({ defaultPath: "kovrin-logs.zip", filters: [{ name: "ZIP", extensions: ["zip"] }] });
    expect(h.p.state().exporting).toBe(false);
    expect(h.back.calls).toEqual([]);
  });
});
