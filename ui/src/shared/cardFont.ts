// The question-card font from kv-exam-font, as the style sheet variables the cards read:
// --kv-card-font, --kv-card-font-size (points), --kv-card-line-height and
// --kv-card-letter-spacing (pixels). A stored record with a field missing or of the wrong
// type takes the built-in value for that field.
import { KEYS, readJson, type Store } from "./storage";

export interface CardFont {
  family: string;
  size: number;
  lineHeight: number;
  letterSpacing: number;
}

export const DEFAULT_CARD_FONT: CardFont = { family: "宋体", size: 12, lineHeight: 1.5, letterSpacing: 0 };

export function readCardFont(store: Store | undefined): CardFont {
  const raw = readJson(store, KEYS.examFont, {} as Record<string, unknown>, (v): v is Record<string, unknown> =>
    typeof v === "object" && v !== null && !Array.isArray(v),
  );
  const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
  return {
    family: typeof raw.family === "string" && raw.family.trim() !== "" ? raw.family : DEFAULT_CARD_FONT.family,
    size: num(raw.size, DEFAULT_CARD_FONT.size),
    lineHeight: num(raw.lineHeight, DEFAULT_CARD_FONT.lineHeight),
    letterSpacing: num(raw.letterSpacing, DEFAULT_CARD_FONT.letterSpacing),
  };
}

export function applyCardFont(root: { style: Pick<CSSStyleDeclaration, "setProperty"> }, f: CardFont): void {
  root.style.setProperty("--kv-card-font", JSON.stringify(f.family));
  root.style.setProperty("--kv-card-font-size", `${f.size}pt`);
  root.style.setProperty("--kv-card-line-height", String(f.lineHeight));
  root.style.setProperty("--kv-card-letter-spacing", `${f.letterSpacing}px`);
}
