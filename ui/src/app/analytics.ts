// The analytics client and interface telemetry. The client counts as set up only when the
// build gave both an endpoint and a project key and the endpoint is an https URL with a host
// name. Nothing is captured on the page's own: every telemetry event travels through the back
// end's `telemetry_capture`, and is not sent at all while the client is not set up.
import { setTelemetryClientReady } from "../shared/backend";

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

/** The client's options: nothing is captured on the page's own, and capture starts opted out. */
export const CLIENT_OPTIONS = {
  autocapture: false,
  capture_pageview: false,
  disable_session_recording: true,
  opt_out_capturing_by_default: true,
} as const;

type LoadClient = () => Promise<{ init(key: string, options: Record<string, unknown>): unknown }>;

// The library is loaded only for a build that configures the client.
const loadPosthog: LoadClient = async () => (await import("posthog-js")).default;

/** Sets the client up once; later calls keep the first answer. Never throws; a client that
 *  fails to load is logged and leaves telemetry where it was. */
export function setUpAnalytics(settings: AnalyticsSettings = buildSettings(), load: LoadClient = loadPosthog): boolean {
  if (ready !== undefined) return ready;
  ready = analyticsUsable(settings);
  if (ready) {
    load()
      .then((client) => client.init(settings.projectKey, { api_host: settings.endpoint, ...CLIENT_OPTIONS }))
      .catch((error: unknown) => console.warn("[analytics] client failed to load", error));
  }
  setTelemetryClientReady(ready);
  return ready;
}

/** Forgets the set-up (tests only). */
export function resetAnalyticsForTests(): void {
  ready = undefined;
  setTelemetryClientReady(false);
}
