import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../ipc/testing/fakeShell";
import { setShell } from "../ipc/shell";
import { analyticsUsable, CLIENT_OPTIONS, resetAnalyticsForTests, setUpAnalytics } from "./analytics";
import { captureTelemetry as capture } from "../shared/backend";

afterEach(() => {
  resetAnalyticsForTests();
  setShell(undefined);
});

describe("analytics client", () => {
  it.each([
    ["https://eu.example.com", "phc_key", true],
    ["https://eu.example.com/ingest", "phc_key", true],
    ["http://eu.example.com", "phc_key", false],
    ["https://", "phc_key", false],
    ["not a url", "phc_key", false],
    ["https://eu.example.com", "  ", false],
    ["", "phc_key", false],
  ])("endpoint %j with key %j is usable: %s", (endpoint, projectKey, usable) => {
    expect(analyticsUsable({ endpoint, projectKey })).toBe(usable);
  });

  it("a usable build sets the client up once, opted out, and lets interface telemetry through", async () => {
    const shell = new FakeShell().on("telemetry_capture", () => null);
    setShell(shell);
    const init = vi.fn();
    const load = vi.fn(async () => ({ init }));
    const settings = { endpoint: "https://eu.example.com", projectKey: "phc_key" };
    expect(setUpAnalytics(settings, load)).toBe(true);
    expect(setUpAnalytics(settings, load)).toBe(true);
    await vi.waitFor(() => expect(init).toHaveBeenCalledTimes(1));
    expect(load).toHaveBeenCalledTimes(1);
    expect(init).toHaveBeenCalledWith("phc_key", { api_host: "https://eu.example.com", ...CLIENT_OPTIONS });
    expect(CLIENT_OPTIONS).toEqual({
      autocapture: false,
      capture_pageview: false,
      disable_session_recording: true,
      opt_out_capturing_by_default: true,
    });
    capture("feature.used", { feature: "dark_mode" });
    await vi.waitFor(() => expect(shell.callsOf("telemetry_capture")).toHaveLength(1));
    expect(shell.callsOf("telemetry_capture")[0].args).toEqual({
      event: { event: "feature.used", distinct_id: "", properties: { feature: "dark_mode" } },
    });
  });

  it("without a usable build nothing is loaded and no telemetry is sent", async () => {
    const shell = new FakeShell().on("telemetry_capture", () => null);
    setShell(shell);
    const load = vi.fn(async () => ({ init: vi.fn() }));
    expect(setUpAnalytics({ endpoint: "", projectKey: "" }, load)).toBe(false);
    capture("feature.used", { feature: "ai_entry" });
    await new Promise((r) => setTimeout(r, 10));
    expect(load).not.toHaveBeenCalled();
    expect(shell.callsOf("telemetry_capture")).toEqual([]);
  });

  it("a client that fails to load is only logged", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(setUpAnalytics({ endpoint: "https://eu.example.com", projectKey: "k" }, async () => {
      throw new Error("offline");
    })).toBe(true);
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[analytics] client failed to load", expect.any(Error)));
    warn.mockRestore();
  });
});
