// Opening or rescanning a library: `scan_library` answers at once with a request id and the
// scan's outcome arrives later as a `library://scan-result` event. The listener is registered
// before the call, so a result that overtakes the id is kept and matched once the id is known.
//
//   const report = await scanLibrary("/home/t/题库");   // rejects with the scan's error
import type { ScanReport } from "./commands";
import { listenAuthenticated, type Payload } from "./events";
import { captureTelemetry, invokeCommand, telemetryErrorCode } from "./invoke";
import type { Unlisten } from "./shell";

export interface ScanDeps {
  listen: (event: string, handler: (payload: Payload) => void) => Promise<Unlisten>;
  startScan: (path: string) => Promise<unknown>;
  capture: (event: string, properties: Record<string, unknown>) => void;
  now: () => number;
}

const DEFAULTS: ScanDeps = {
  listen: listenAuthenticated,
  startScan: (path) => invokeCommand("scan_library", { path }),
  capture: captureTelemetry,
  now: () => Date.now(),
};

export const SCAN_RESULT_EVENT = "library://scan-result";

export function scanLibrary(path: string, deps: ScanDeps = DEFAULTS): Promise<ScanReport> {
  const start = deps.now();
  return new Promise<ScanReport>((resolve, reject) => {
    let requestId: unknown;
    let idKnown = false;
    let finished = false;
    let off: Unlisten | undefined;
    const early: Payload[] = [];

    const finish = (result: Payload) => {
      finished = true;
      off?.();
      const report = result.report as ScanReport | undefined;
      if (result.status === "success" && typeof report === "object" && report !== null) {
        deps.capture("library.scanned", { questionCount: report.count, durationMs: deps.now() - start });
        resolve(report);
      } else {
        deps.capture("error.occurred", telemetryErrorCode(result.error));
        reject(result.error);
      }
    };

    const onResult = (result: Payload) => {
      if (finished) return;
      if (!idKnown) early.push(result);
      else if (result.requestId === requestId) finish(result);
    };

    const fail = (error: unknown) => {
      if (finished) return;
      finished = true;
      off?.();
      reject(error);
    };

    deps
      .listen(SCAN_RESULT_EVENT, onResult)
      .then((unlisten) => {
        off = unlisten;
        return deps.startScan(path);
      })
      .then((id) => {
        if (finished) return;
        requestId = id;
        idKnown = true;
        const match = early.find((r) => r.requestId === id);
        early.length = 0;
        if (match) finish(match);
      }, fail);
  });
}
