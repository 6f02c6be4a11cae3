// What the review pane decides without a screen: which fields of the form the candidate's
// confidence findings mark, the OCR services it offers for a re-recognition, the region drawn
// on the page image, the neighbours the arrow keys move to, and what an edit of the form leaves
// when its source no longer reads back as the form.
import type { OcrProvider } from "../../ipc/generated/commands";
import { checkAnalysisLabels, DraftWriteError, writeDraft, type Draft } from "../../model/draft";
import { hasCandidate, type InboxItem } from "./inboxModel";

export type HighlightField = "stem" | "answer" | "type";

export interface FieldHighlight {
  field: HighlightField;
  /** Catalogue key and values of the reason shown beside the field. */
  key: string;
  values?: Record<string, unknown>;
}

interface FlagLike {
  code?: unknown;
  reason?: unknown;
}

// The field a semantic flag speaks of; the others are shown on the stem.
const FLAG_FIELD: Record<string, HighlightField> = {
  STEM_INCOMPLETE: "stem",
  SUSPECTED_MISREAD: "stem",
  TYPE_UNCERTAIN: "type",
  ANSWER_INCOHERENT: "answer",
  ANSWER_PAIRING_UNCERTAIN: "answer",
  ANSWER_PAIRING_CONFLICT: "answer",
  ANSWER_SECTION_FRAGMENT: "answer",
};

// The flags the program itself sets (its similarity check): their reasons are its own working
// notes, so the reader is told the catalogue's words for the code instead.
const PROGRAM_FLAGS = new Set(["SEMANTIC_DUPLICATE", "SEMANTIC_DEDUP_PARTIAL", "SEMANTIC_DEDUP_UNAVAILABLE"]);

/** Whether a flag's code is one the program sets itself, told in the catalogue's words. */
export function isProgramFlag(code: string): boolean {
  return PROGRAM_FLAGS.has(code);
}

/** The marks of a candidate's confidence findings: low confidence on the stem, each semantic
 *  flag on its field (the AI's flags with the AI's reason where it gave one), a mismatching
 *  answer check on the answer. */
export function fieldHighlights(c: { confidence?: unknown; flags?: unknown; answer_verification?: unknown } | null | undefined): FieldHighlight[] {
  if (!c) return [];
  const out: FieldHighlight[] = [];
  const conf = c.confidence;
  if (typeof conf === "number" && Number.isFinite(conf) && conf >= 0 && conf < 0.7) {
    out.push({ field: "stem", key: "import:inbox.confidenceHighlightLowConfidence" });
  }
  for (const f of Array.isArray(c.flags) ? (c.flags as FlagLike[]) : []) {
    if (!f || typeof f !== "object") continue;
    const code = typeof f.code === "string" ? f.code : "";
    const reason = typeof f.reason === "string" && f.reason.trim() !== "" && !isProgramFlag(code) ? f.reason : undefined;
    out.push({
      field: FLAG_FIELD[code] ?? "stem",
      key: reason ? "import:inbox.confidenceHighlightFlagReason" : `import:inbox.confidenceHighlightFlagCode.${code}`,
      values: reason ? { reason } : undefined,
    });
  }
  const v = c.answer_verification as { status?: unknown } | null | undefined;
  if (v && v.status === "mismatch") out.push({ field: "answer", key: "import:inbox.answerVerificationWarning", values: { status: "mismatch" } });
  return out;
}

/** A recognition service as the back end reads it. */
export type OcrProviderChoice = OcrProvider;

export const LOCAL_MINERU = "本地 MinerU";

/** The services a re-recognition offers: MinerU online and Mathpix, and the user's own provider
 *  named "本地 MinerU" when the custom list (`ocr_custom_list`) holds one. */
export function recognitionProviders(customList: unknown): OcrProviderChoice[] {
  const out: OcrProviderChoice[] = [{ kind: "mineru_saas" }, { kind: "mathpix" }];
  const rows = Array.isArray(customList) ? customList : [];
  if (rows.some((r) => r && typeof r === "object" && (r as { name?: unknown }).name === LOCAL_MINERU)) out.push({ kind: "custom", name: LOCAL_MINERU });
  return out;
}

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const FULL_PAGE: Region = { x: 0, y: 0, width: 1, height: 1 };

const clamp01 = (v: number) => Math.min(Math.max(v, 0), 1);

/** The candidate's stored region, or the whole page for none or a malformed one. */
export function regionOf(value: unknown): Region {
  if (!value || typeof value !== "object") return FULL_PAGE;
  const r = value as Record<string, unknown>;
  const nums = [r.x, r.y, r.width, r.height];
  if (!nums.every((n) => typeof n === "number" && Number.isFinite(n))) return FULL_PAGE;
  return { x: r.x as number, y: r.y as number, width: r.width as number, height: r.height as number };
}

/** The region between two points of the page, as fractions of its size; null when the two
 *  points make no area (a click, not a drag). */
export function regionBetween(a: { x: number; y: number }, b: { x: number; y: number }): Region | null {
  const x0 = clamp01(Math.min(a.x, b.x));
  const y0 = clamp01(Math.min(a.y, b.y));
  const x1 = clamp01(Math.max(a.x, b.x));
  const y1 = clamp01(Math.max(a.y, b.y));
  if (x1 - x0 < 0.01 || y1 - y0 < 0.01) return null;
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

export const sameRegion = (a: Region, b: Region): boolean =>
  Math.abs(a.x - b.x) < 1e-9 && Math.abs(a.y - b.y) < 1e-9 && Math.abs(a.width - b.width) < 1e-9 && Math.abs(a.height - b.height) < 1e-9;

const IMAGE_EXT = /\.(png|jpe?g|webp|gif|bmp)$/i;

/** The page image an OCR candidate's source names, when it is an image file itself. */
export function pageImagePath(sourceRef: unknown): string | null {
  if (typeof sourceRef !== "string" || !sourceRef.startsWith("/")) return null;
  return IMAGE_EXT.test(sourceRef) ? sourceRef : null;
}

/** The item with a candidate next to `id` in `rows` (delta -1 before it, +1 after it). */
export function neighbour(rows: readonly InboxItem[], id: string, delta: -1 | 1): InboxItem | undefined {
  const at = rows.findIndex((r) => r.id === id);
  if (at < 0) return undefined;
  for (let i = at + delta; i >= 0 && i < rows.length; i += delta) if (hasCandidate(rows[i])) return rows[i];
  return undefined;
}


/** What one edit of the form leaves: the new source while it still reads back as the form's
 *  kind; otherwise the source the form gave all the same, for the source view, with the caret
 *  where the edit ended (so the next keys go on from there) and why the form gave up; or the
 *  form's own refusal (a bad analysis label, which keeps the form) or a failed write (which
 *  leaves for the source view), both changing nothing. */
export type DraftEdit =
  | { view: "form"; text: string }
  | { view: "source"; text: string; caret: number; error: DraftWriteError }
  | { view: "refused"; error: DraftWriteError | null; toSource: boolean };

export function applyDraftEdit(text: string, draft: Draft): DraftEdit {
  const refused = checkAnalysisLabels(draft.analysis);
  if (refused) return { view: "refused", error: refused, toSource: false };
  try {
    return { view: "form", text: writeDraft(text, draft) };
  } catch (e) {
    if (e instanceof DraftWriteError && e.written !== undefined) {
      return { view: "source", text: e.written, caret: editEnd(text, e.written), error: e };
    }
    return { view: "refused", error: e instanceof DraftWriteError ? e : null, toSource: true };
  }
}

/** Where in `after` an edit of `before` ends: after the last character that differs, counted
 *  from the end the two texts share. */
export function editEnd(before: string, after: string): number {
  let prefix = 0;
  const shorter = Math.min(before.length, after.length);
  while (prefix < shorter && before[prefix] === after[prefix]) prefix++;
  let suffix = 0;
  while (suffix < shorter - prefix && before[before.length - 1 - suffix] === after[after.length - 1 - suffix]) suffix++;
  return after.length - suffix;
}
