// How much AI work an import of text and Word files will cause. The back end answers one row
// per file; the drop zone needs the sums, and asks the user before more than 10 windows.
//
//   const est = await estimateImportWindows(paths, ai);
//   if (needsWindowConfirm(est)) …ask with est.totalWindows and est.totalTokens
import type { CommandArgMap, ImportWindowEstimate } from "./commands";
import { invokeCommand } from "./invoke";

export const WINDOW_CONFIRM_ABOVE = 10;

export interface WindowEstimateTotal {
  totalWindows: number;
  totalTokens: number;
  rows: ImportWindowEstimate[];
}

function count(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0;
}

/** The sums over the rows; an answer that is not a list counts as no rows. */
export function sumWindowEstimates(reply: unknown): WindowEstimateTotal {
  const rows = Array.isArray(reply) ? (reply.filter((r) => typeof r === "object" && r !== null) as ImportWindowEstimate[]) : [];
  let totalWindows = 0;
  let totalTokens = 0;
  for (const r of rows) {
    totalWindows += count(r.window_count);
    totalTokens += count(r.estimated_tokens);
  }
  return { totalWindows, totalTokens, rows };
}

type EstimateArgs = CommandArgMap["import_estimate_windows"];

/** `provider` is the AI provider in its JSON form ({ kind: "deep_seek" }, …), as the back end reads it. */
export async function estimateImportWindows(
  paths: string[],
  ai: { provider: EstimateArgs["aiProvider"]; model: EstimateArgs["aiModel"] },
  ask: (args: EstimateArgs) => Promise<unknown> = (args) => invokeCommand("import_estimate_windows", args),
): Promise<WindowEstimateTotal> {
  return sumWindowEstimates(await ask({ paths, aiProvider: ai.provider, aiModel: ai.model }));
}

export function needsWindowConfirm(total: { totalWindows: number }): boolean {
  return total.totalWindows > WINDOW_CONFIRM_ABOVE;
}
