// What the live preview could not set, in a teacher's words. A preview that fails on one
// question, or on the paper's own texts, carries in its error's context what failed (the
// question's id and number on the paper, and the translator's kind, payload and picture); this
// turns it into one sentence that names the question by its number and the start of its stem,
// says what could not be set and why in Chinese (never the translator's own reason word), and
// says whether the exported paper sets it all the same (it does for what only the preview's
// Typst lacks) or what to mend.
//
//   const failure = previewFailureOf(error);
//   const text = failure && previewFailureText(t, failure, (qid, n) => name(qid, n));
import { asAppError } from "../i18n/errorText";

type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface PreviewFailure {
  /** What failed: a question's text, its answers, its id, or the paper's own texts. */
  problem: "translate" | "answers" | "id" | "header";
  qid?: string;
  /** The question's number on the paper. */
  number?: number;
  kind?: string;
  payload?: string;
  picture?: string | null;
}

const PROBLEMS = new Set(["translate", "answers", "id", "header"]);

/** The failure a preview error's context tells of, or null. */
export function previewFailureOf(error: unknown): PreviewFailure | null {
  const app = asAppError(error);
  if (!app || app.kind !== "command") return null;
  const c = app.context as Record<string, unknown> | null | undefined;
  if (!c || typeof c !== "object" || typeof c.problem !== "string" || !PROBLEMS.has(c.problem)) return null;
  if (c.problem !== "header" && (typeof c.qid !== "string" || typeof c.number !== "number")) return null;
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  return {
    problem: c.problem as PreviewFailure["problem"],
    qid: text(c.qid),
    number: typeof c.number === "number" ? c.number : undefined,
    kind: text(c.kind),
    payload: text(c.payload),
    picture: text(c.picture) ?? null,
  };
}

/** A catalogue key and its parameters. */
interface Words {
  key: string;
  params?: Record<string, string>;
}

/** The words of one failure: the thing that could not be set, why (may be none), and whether
 *  the exported paper sets it all the same (for a character outside ASCII, only where one of
 *  the paper's fonts has it, which the export tells); or a sentence of its own (a picture the
 *  paper does not find or read either). */
type Said = { what: Words; why: Words | null; paperSetsIt: boolean; character?: boolean } | { sentence: string };

const W = "exam:livePreview.what.";
const Y = "exam:livePreview.why.";

// The translator's reasons for a picture, in words.
const PICTURE_WHY: Record<string, string> = {
  format: "format",
  option: "option",
  width: "width",
  prefix: "prefix",
  name_too_long: "nameTooLong",
  extension: "extension",
  name_charset: "nameCharset",
};

// The raw Typst block's budgets and refusals, in words.
const BLOCK_WHY: Record<string, string> = {
  empty: "blockEmpty",
  too_long: "blockTooLong",
  budget_loop_count: "blockLoops",
  budget_int_notation: "blockNotation",
  budget_int_literal: "blockNumber",
  unbalanced_brackets: "blockBrackets",
};

/** The words of a command the translator does not know ("不支持的正文宏：<name>"). */
export function unknownCommandWords(name: string): Words {
  if (name === "includegraphics") return { key: "exam:pdfPreview.typstWhat.picture", params: {} };
  if (name === "") return { key: "exam:pdfPreview.typstWhat.backslash", params: {} };
  if (name === "[" || name === "]") return { key: "exam:pdfPreview.typstWhat.bracket", params: { char: name } };
  if (!/^[A-Za-z]+$/.test(name)) return { key: "exam:pdfPreview.typstWhat.symbol", params: { char: name } };
  return { key: "exam:pdfPreview.typstWhat.macro", params: { name } };
}

function said(f: PreviewFailure, question: string, t: Translate): Said | null {
  if (f.problem === "answers") return { what: { key: `${W}answers` }, why: { key: `${Y}projection` }, paperSetsIt: false };
  if (f.problem === "id") return { what: { key: `${W}questionId` }, why: { key: `${Y}id` }, paperSetsIt: true };
  const payload = f.payload ?? "";
  const picture = f.picture ?? "";
  switch (f.kind) {
    case "unsupported_macro": {
      const what = unknownCommandWords(payload.trim());
      // A character no ASCII letter or sign: XeLaTeX sets it only where a font of the paper has
      // it (Chinese in a formula is, a rare symbol may not be).
      const character = what.key === "exam:pdfPreview.typstWhat.symbol" && /[^\x00-\x7F]/.test(payload);
      return { what, why: null, paperSetsIt: true, character };
    }
    case "invalid_asset_reference": {
      if (payload === "missing") return { sentence: t("exam:livePreview.pictureMissing", { question, picture }) };
      if (payload === "outside") return { sentence: t("exam:livePreview.pictureOutside", { question, picture }) };
      const why = PICTURE_WHY[payload];
      const what = payload === "option" ? "pictureOption" : payload === "width" ? "pictureWidth" : "picture";
      // A picture not named (the translator's own rules) is "the picture".
      const words = picture === "" ? { key: "exam:pdfPreview.typstWhat.picture" } : { key: `${W}${what}`, params: { picture } };
      return { what: words, why: why ? { key: `${Y}${why}` } : null, paperSetsIt: true };
    }
    case "disallowed_typst_block": {
      const why = BLOCK_WHY[payload];
      return { what: { key: `${W}typstBlock` }, why: why ? { key: `${Y}${why}` } : { key: `${Y}blockToken`, params: { token: payload } }, paperSetsIt: false };
    }
    case "missing_argument":
      if (payload === "math group") return { what: { key: `${W}mathGroup` }, why: { key: `${Y}incomplete` }, paperSetsIt: false };
      if (payload === "math atom") return { what: { key: `${W}mathAtom` }, why: { key: `${Y}incomplete` }, paperSetsIt: false };
      return { what: { key: `${W}argument`, params: { name: payload } }, why: { key: `${Y}incomplete` }, paperSetsIt: false };
    case "unterminated_math":
      return { what: { key: `${W}formula` }, why: { key: `${Y}unterminatedMath` }, paperSetsIt: false };
    case "malformed_environment":
      return { what: { key: `${W}environment`, params: { name: payload } }, why: { key: `${Y}unclosed` }, paperSetsIt: false };
    case "missing_question":
      return { what: { key: `${W}questionBody` }, why: { key: `${Y}noQuestion` }, paperSetsIt: false };
    case "missing_choices":
      return { what: { key: `${W}choices` }, why: { key: `${Y}noChoices` }, paperSetsIt: false };
    case "invalid_choices":
      return { what: { key: `${W}choices` }, why: { key: `${Y}emptyChoices` }, paperSetsIt: false };
    default:
      return null;
  }
}

/**
 * The sentence of a preview failure; null when the failure is not one it has words for. `name`
 * gives a question by its id and number on the paper (questionName).
 */
export function previewFailureText(t: Translate, f: PreviewFailure, name: (qid: string, number: number) => string): string | null {
  const onPaper = f.problem === "header";
  const question = onPaper ? "" : name(f.qid ?? "", f.number ?? 0);
  const s = said(f, question, t);
  if (!s) return null;
  if ("sentence" in s) return s.sentence;
  const what = t(s.what.key, s.what.params ?? {});
  const why = s.why ? t(s.why.key, s.why.params ?? {}) : "";
  const key = s.character
    ? onPaper
      ? "cannotSetPaperCharacter"
      : "cannotSetCharacter"
    : s.paperSetsIt
      ? onPaper
        ? "cannotSetPaper"
        : "cannotSet"
      : onPaper
        ? "mustMendPaper"
        : "mustMend";
  return t(`exam:livePreview.${key}`, { question, what, why });
}
