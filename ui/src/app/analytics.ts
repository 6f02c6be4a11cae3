// The analytics client and interface telemetry. The client counts as set up only when the
// build gave both an endpoint and a project key and the endpoint is an https URL with a host
// name. Nothing is captured on the page's own: every telemetry event travels through the back
// end's `telemetry_capture`, and is not sent at all while the client is not set up.
import { invokeQuiet, isShell } from "./backend";

export interface AnalyticsSettings {
  endpoint: string;
  projectKey: string;
}

/** Whether the build-time settings give a usable client. */
export function analyticsUsable(s: AnalyticsSettings): boolean {
  if (!s.endpoint.trim() || !s.projectKey.trim()) return false;
  try {
    const url = new URL(s.endpoint);
    return url.protocol === "https:" && url.hostname !== "";
  } catch {
    return false;
  }
}

/** The build-time settings (VITE_ANALYTICS_ENDPOINT, VITE_ANALYTICS_KEY); empty unless the build sets them. */
export function buildSettings(): AnalyticsSettings {
  const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};
  return { endpoint: env.VITE_ANALYTICS_ENDPOINT ?? "", projectKey: env.VITE_ANALYTICS_KEY ?? "" };
}

let ready: boolean | undefined;

/** Sets the client up once; later calls keep the first answer. Never throws. */
export function setUpAnalytics(settings: AnalyticsSettings = buildSettings()): boolean {
  if (ready === undefined) ready = analyticsUsable(settings);
  return ready;
}

/** Forgets the set-up (tests only). */
export function resetAnalyticsForTests(): void {
  ready = undefined;
}

/** Reports one telemetry event through the back end; failures are ignored. */
export function capture(event: string, properties: Record<string, unknown> = {}): void {
  if (!ready || !isShell()) return;
  invokeQuiet("telemetry_capture", { event: { event, distinct_id: "", properties } }).catch(() => undefined);
}
