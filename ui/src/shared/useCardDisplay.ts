// The card display preferences as React state, redrawn when the settings write new ones.
import { useSyncExternalStore } from "react";
import { CARD_DISPLAY_EVENT, readCardDisplay, type CardDisplay } from "./cardDisplay";
import { KEYS, pageStorage } from "./storage";

let cached: { text: string | null; value: CardDisplay } | null = null;

function snapshot(): CardDisplay {
  const store = pageStorage();
  let text: string | null = null;
  try {
    text = store?.getItem(KEYS.cardDisplay) ?? null;
  } catch {
    text = null;
  }
  if (!cached || cached.text !== text) cached = { text, value: readCardDisplay(store) };
  return cached.value;
}

function subscribe(onChange: () => void): () => void {
  window.addEventListener(CARD_DISPLAY_EVENT, onChange);
  return () => window.removeEventListener(CARD_DISPLAY_EVENT, onChange);
}

export function useCardDisplay(): CardDisplay {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
