// The server bind addresses the developer tab offers and the word that unlocks the public one:
// a bind other than the loopback address exposes the library to the network, unencrypted, so
// the dialog's confirm button stays disabled until the user has typed the word exactly.

export const LOCAL_BIND = "127.0.0.1";
export const PUBLIC_BIND = "0.0.0.0";
export const BIND_CONFIRM_WORD = "我理解风险";

/** Whether `typed` unlocks the public bind: the word byte for byte, no trimming, no case games. */
export function phraseMatches(typed: string): boolean {
  return typed === BIND_CONFIRM_WORD;
}

/** The confirmation word a call of the bind command carries: none for the loopback address. */
export function confirmWordFor(bind: string, typed: string): string | null {
  return bind === LOCAL_BIND ? null : typed;
}
