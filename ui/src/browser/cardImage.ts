// A question card as a picture: the card's element is drawn to a PNG in the page
// (html2canvas-pro, loaded when first needed), then written to the clipboard through the window
// shell's image writer or saved with `save_question_card_png` (its save dialog). In a plain
// browser the picture goes to the browser's clipboard or is downloaded.
//
//   const png = await drawCardPng(cardElement);        // the PNG's bytes
//   await copyCardImage(cardElement);                   // on the clipboard
//   await downloadCardImage(cardElement, "q-1");        // the saved path, or null if cancelled
//
// Images inside the card come from the asset scheme, whose answers allow the application's
// origin: the canvas stays readable, so the PNG can be taken from it.
import { copyImage, saveQuestionCardPng } from "../ipc/facilities";
import { getShell, type Shell } from "../ipc/shell";

type Rgba = [number, number, number, number];

function rgbaOf(css: string): Rgba | undefined {
  const m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)(?:[\s,/]+([\d.]+%?))?\s*\)$/.exec(css);
  if (!m) return undefined;
  const a = m[4] === undefined ? 1 : m[4].endsWith("%") ? Number(m[4].slice(0, -1)) / 100 : Number(m[4]);
  return [Number(m[1]), Number(m[2]), Number(m[3]), a];
}

/**
 * What the card is seen on, as one opaque colour: the backgrounds of the card and of the
 * elements around it laid over each other, the outermost one taken as opaque (the window's own
 * background is translucent over the desktop, a picture's must not be); white when none paints.
 */
export function cardBackground(element: Element): string {
  const layers: Rgba[] = [];
  for (let e: Element | null = element; e; e = e.parentElement) {
    const c = rgbaOf(getComputedStyle(e).backgroundColor ?? "");
    if (c && c[3] > 0) layers.push(c);
  }
  let [r, g, b] = layers.length > 0 ? layers[layers.length - 1]! : [255, 255, 255];
  for (let i = layers.length - 2; i >= 0; i--) {
    const [lr, lg, lb, a] = layers[i]!;
    [r, g, b] = [lr * a + r * (1 - a), lg * a + g * (1 - a), lb * a + b * (1 - a)];
  }
  return `rgb(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)})`;
}

export interface DrawOptions {
  useCORS: boolean;
  backgroundColor: string;
  scale: number;
  logging: boolean;
  onclone: (doc: Document, element: HTMLElement) => void;
}
export type Draw = (element: HTMLElement, options: DrawOptions) => Promise<HTMLCanvasElement>;

/**
 * The copy the picture is drawn from lies in a hidden frame, out of view: rows that skip
 * their layout while out of view ("content-visibility: auto") would be drawn at their
 * placeholder size there, so the copy lays its whole card out.
 */
export function layOutWhole(element: HTMLElement): void {
  for (const e of [element, ...element.querySelectorAll<HTMLElement>("*")]) e.style.contentVisibility = "visible";
}

const html2canvas: Draw = async (element, options) => (await import("html2canvas-pro")).default(element, options);

function canvasPng(canvas: HTMLCanvasElement): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => {
      if (!blob) {
        reject(new Error("画布无法导出为 PNG"));
        return;
      }
      blob.arrayBuffer().then((b) => resolve(new Uint8Array(b)), reject);
    }, "image/png");
  });
}

/** The card drawn at the screen's pixel ratio on its background, as PNG bytes. */
export async function drawCardPng(element: HTMLElement, draw: Draw = html2canvas): Promise<Uint8Array> {
  const canvas = await draw(element, {
    useCORS: true,
    backgroundColor: cardBackground(element),
    scale: Math.max(1, window.devicePixelRatio || 1),
    logging: false,
    onclone: (_doc, copy) => {
      layOutWhole(copy);
      // The row's own controls keep their place in the card but are not drawn.
      copy.querySelectorAll<HTMLElement>("[data-card-control]").forEach((c) => {
        c.style.visibility = "hidden";
      });
    },
  });
  return canvasPng(canvas);
}

export function base64Of(bytes: Uint8Array): string {
  let text = "";
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) text += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return btoa(text);
}

/** The suggested file name: the question's id with what no file name may hold replaced. */
export function cardFileName(questionId: string): string {
  const safe = questionId.replace(/[\\/:*?"<>|\u0000-\u001f]/g, "_").trim();
  return `${safe || "question"}.png`;
}

/** Puts the card's picture on the clipboard. */
export async function copyCardImage(element: HTMLElement, shell: Shell = getShell(), draw?: Draw): Promise<void> {
  const png = await drawCardPng(element, draw);
  if (shell.present) {
    await copyImage(png, shell);
    return;
  }
  await navigator.clipboard.write([new ClipboardItem({ "image/png": new Blob([png as BlobPart], { type: "image/png" }) })]);
}

/** Saves the card's picture where the user chooses; the saved path, or null when cancelled. */
export async function downloadCardImage(element: HTMLElement, questionId: string, shell: Shell = getShell(), draw?: Draw): Promise<string | null> {
  const png = await drawCardPng(element, draw);
  return saveQuestionCardPng(base64Of(png), cardFileName(questionId), shell);
}
