// Texts chosen from back-end data: the import progress chip's line for an `import://progress`
// event, and the hint for a rich-block render diagnostic.
//
//   let shown: string | undefined;
//   shown = importProgressText(i18n, event, shown);
import type { i18n as I18n } from "i18next";
import { translate } from "./catalogue";

export interface ImportProgressEvent {
  stage?: string;
  status?: string;
  candidateCount?: number;
}

const STAGES_WITH_TEXT = new Set([
  "collecting",
  "extracting",
  "recognizing",
  "cleaning",
  "structuring",
  "validating",
  "verifying",
  "deduplicating",
  "staging",
]);

/**
 * The progress line for an import event. The back end also sends stages the catalogue has no
 * text for ("started", "progress"); for those the line keeps `lastText` rather than showing a
 * raw key (undefined when nothing was shown yet).
 */
export function importProgressText(
  i18n: I18n,
  event: ImportProgressEvent,
  lastText: string | undefined,
): string | undefined {
  const { stage, status } = event;
  if (status === "completed" || stage === "completed") {
    return translate(i18n, "import:dropzone.progress.completed", { count: event.candidateCount ?? 0 });
  }
  if (status === "failed" || stage === "failed") return translate(i18n, "import:dropzone.progress.failed");
  if (stage && STAGES_WITH_TEXT.has(stage)) return translate(i18n, `import:dropzone.progress.${stage}`);
  return lastText;
}

// Tried in this order; the first match gives the hint.
const HINTS: [RegExp, string][] = [
  [/Undefined control sequence/, "editor:richBlock.hintUndefinedControlSequence"],
  [/Environment\s+\S+\s+undefined/, "editor:richBlock.hintEnvironmentUndefined"],
  [/Missing \$ inserted/, "editor:richBlock.hintMissingMathDelimiter"],
  [/Runaway argument/, "editor:richBlock.hintRunawayArgument"],
  [/File\s+[`'"‘“][^`'"’”]+['"’”]\s+not found/, "editor:richBlock.hintFileNotFound"],
];

/** The hint key for a TeX diagnostic message, or undefined when none of the patterns matches. */
export function richBlockHintKey(message: string): string | undefined {
  return HINTS.find(([re]) => re.test(message))?.[1];
}
