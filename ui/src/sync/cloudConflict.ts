// The cloud conflict's choice: keep the local version, take the cloud's, or take the automatic
// merge. The merge is refused while it still holds a conflict marker: writing it would put the
// markers into the question file.
import type { CloudConflict } from "../ipc/generated/commands";

export type CloudChoice = "mine" | "theirs" | "merged";

export const CONFLICT_MARKER = "<<<<<<<";

/** Why `choice` cannot be taken for `entry` (a catalogue key), or null when it can. */
export function cloudChoiceRefusal(entry: CloudConflict, choice: CloudChoice): string | null {
  if (choice === "merged") {
    if (entry.merged == null || entry.merged.includes(CONFLICT_MARKER)) return "library:cloudSync.cloudConflictMergedHasMarkers";
  }
  if (choice === "theirs" && entry.theirs == null) return "library:cloudSync.cloudConflictNoTheirs";
  return null;
}
