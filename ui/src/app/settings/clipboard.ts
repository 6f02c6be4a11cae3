// The clipboard the settings tabs copy addresses and tokens to.

/** The web Clipboard API's text half (the window shell grants no clipboard writes of its own). */
export interface TextClipboard {
  writeText(text: string): Promise<void>;
}

/** The page's clipboard, when the web view offers one. */
export function pageClipboard(): TextClipboard | undefined {
  return typeof navigator !== "undefined" && navigator.clipboard ? navigator.clipboard : undefined;
}
