// The text conflict's merge: the line diff between my text and theirs (npm `diff`), grouped into
// unchanged runs and changes, one choice per change, and the merged text those choices give.
//
//   const hunks = conflictHunks(mine, theirs);
//   const text = mergedText(hunks, choices);   // choices[i] for the i-th change
import { diffLines } from "diff";

export type Hunk = { kind: "same"; text: string } | { kind: "change"; mine: string; theirs: string };
export type Side = "mine" | "theirs";

/** The runs of the two texts in order: a change holds the lines only mine has and those only
 *  theirs has at that place (either may be empty). */
export function conflictHunks(mine: string, theirs: string): Hunk[] {
  const out: Hunk[] = [];
  for (const part of diffLines(mine, theirs)) {
    const last = out[out.length - 1];
    if (!part.added && !part.removed) {
      out.push({ kind: "same", text: part.value });
      continue;
    }
    const change = last && last.kind === "change" ? last : { kind: "change" as const, mine: "", theirs: "" };
    if (change !== last) out.push(change);
    if (part.removed) change.mine += part.value;
    else change.theirs += part.value;
  }
  return out;
}

export function changeCount(hunks: readonly Hunk[]): number {
  return hunks.filter((h) => h.kind === "change").length;
}

/** The text the choices give: unchanged runs as they are, each change from its chosen side. */
export function mergedText(hunks: readonly Hunk[], choices: readonly Side[]): string {
  let i = 0;
  return hunks.map((h) => (h.kind === "same" ? h.text : choices[i++] === "theirs" ? h.theirs : h.mine)).join("");
}
