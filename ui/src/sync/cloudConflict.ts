// The cloud conflict's choice: keep the local version, take the cloud's, or take the merge.
// The merge is the teacher's to finish: it is shown as an editable text whose conflict regions
// carry the catalogue's words on their marker lines, and each region can be settled by taking
// one side. A merge is refused while it still holds a conflict marker: writing it would put the
// markers into the question file.
//
//   const text = readableMerge(entry.merged, words);     // the dialog's starting text
//   const regions = conflictRegions(text);                // one per <<<<<<< … >>>>>>> region
//   const next = takeSide(text, regions[0], "theirs");    // that region replaced by the cloud's lines
import type { CloudConflict } from "../ipc/generated/commands";
import { parseQuestion, type QuestionView } from "../model/questionSource";
import { cutSource } from "../render/questionText";

export type CloudChoice = "mine" | "theirs" | "merged";

export const CONFLICT_MARKER = "<<<<<<<";

/** The words the marker lines carry: the local side, the common original, the cloud side. */
export interface MarkerWords {
  mine: string;
  base: string;
  theirs: string;
}

/** Why `choice` cannot be taken for `entry` (a catalogue key), or null when it can; `merged`
 *  is the merge as the teacher left it (the stored merge when not given). A side whose copy is
 *  missing from the conflict's folder can still be taken: the resolution fetches the cloud's
 *  text again for "theirs", and keeps the question's file as it stands for "mine". */
export function cloudChoiceRefusal(entry: CloudConflict, choice: CloudChoice, merged: string | null = entry.merged ?? null): string | null {
  if (choice === "merged") {
    if (merged == null || merged.includes(CONFLICT_MARKER)) return "library:cloudSync.cloudConflictMergedHasMarkers";
  }
  return null;
}

const OPEN = "<<<<<<<";
const BASE = "|||||||";
const SPLIT = "=======";
const CLOSE = ">>>>>>>";

function markerOf(line: string): string | null {
  const head = line.slice(0, 7);
  if (head !== OPEN && head !== BASE && head !== SPLIT && head !== CLOSE) return null;
  // A marker is the seven characters alone or followed by a blank and a label.
  const rest = line.slice(7).replace(/\r?\n$/, "");
  return rest === "" || rest.startsWith(" ") ? head : null;
}

function lines(text: string): string[] {
  return text.match(/[^\n]*\n|[^\n]+$/g) ?? [];
}

/** The merge with each marker line's label in the teacher's words; every other line as it is. */
export function readableMerge(merged: string, words: MarkerWords): string {
  return lines(merged)
    .map((line) => {
      const marker = markerOf(line);
      const end = line.endsWith("\n") ? "\n" : "";
      if (marker === OPEN) return `${OPEN} ${words.mine}${end}`;
      if (marker === BASE) return `${BASE} ${words.base}${end}`;
      if (marker === CLOSE) return `${CLOSE} ${words.theirs}${end}`;
      return line;
    })
    .join("");
}

/** One conflict region of a merge: where it lies (offsets of its first and past its last
 *  marker line) and the lines of each side. */
export interface ConflictRegion {
  start: number;
  end: number;
  mine: string;
  base: string;
  theirs: string;
}

/** The complete conflict regions of `text`, in order; an unfinished one is not listed. */
export function conflictRegions(text: string): ConflictRegion[] {
  const out: ConflictRegion[] = [];
  let at = 0;
  let open: { start: number; part: "mine" | "base" | "theirs"; mine: string; base: string; theirs: string } | null = null;
  for (const line of lines(text)) {
    const marker = markerOf(line);
    if (marker === OPEN) {
      open = { start: at, part: "mine", mine: "", base: "", theirs: "" };
    } else if (open && marker === BASE && open.part === "mine") {
      open.part = "base";
    } else if (open && marker === SPLIT && open.part !== "theirs") {
      open.part = "theirs";
    } else if (open && marker === CLOSE && open.part === "theirs") {
      out.push({ start: open.start, end: at + line.length, mine: open.mine, base: open.base, theirs: open.theirs });
      open = null;
    } else if (open) {
      open[open.part] += line;
    }
    at += line.length;
  }
  return out;
}

/** `text` with `region` replaced by the lines of one side. */
export function takeSide(text: string, region: ConflictRegion, side: "mine" | "theirs"): string {
  return text.slice(0, region.start) + region[side] + text.slice(region.end);
}

const TITLE_LENGTH = 30;

/** A question's stem as a title: on one line, cut to 30 characters where a reader can stop (a
 *  formula is kept whole or left out); null when it has no stem. */
export function stemTitle(q: Pick<QuestionView, "stem">): string | null {
  const stem = q.stem.replace(/\s+/g, " ").trim();
  return stem === "" ? null : cutSource(stem, TITLE_LENGTH);
}

/** What the dialog is titled by: the question's stem as a title (`stemTitle`); the question's id
 *  when no version has a stem. */
export function cloudConflictTitle(entry: CloudConflict): string {
  for (const text of [entry.mine, entry.theirs, entry.merged]) {
    const title = text ? stemTitle(parseQuestion(text)) : null;
    if (title !== null) return title;
  }
  return entry.localQid ?? entry.cloudUuid;
}

/** How the merge as the teacher left it is written: the stored merge as it is, or an edited
 *  text saved as the question's own text first and then kept as the local version (the
 *  resolution writes the file's current text for "mine"). */
export type MergeWrite = { kind: "stored" } | { kind: "edited"; text: string; qid: string };

export function mergeWrite(entry: CloudConflict, merged: string): MergeWrite {
  // Without a local id the question has no sync row here, and the resolution refuses every
  // choice before it writes anything; it says so in its own words.
  if (merged === entry.merged || !entry.localQid) return { kind: "stored" };
  return { kind: "edited", text: merged, qid: entry.localQid };
}
