import { Observable } from "../../shared/controller";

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

/** The public-bind confirmation a developer-tab section holds while it asks for the word. */
export type BindDialog = { bind: string; typed: string } | null;

/** A server section's bind choice: the loopback address is applied at once, any other only
 *  after the confirmation dialog has the word; `applyBind` makes the section's own call. */
export abstract class BindChoice<S extends { bindDialog: BindDialog }> extends Observable<S> {
  protected abstract applyBind(bind: string, typed: string): Promise<void>;

  async chooseBind(bind: string): Promise<void> {
    if (bind === LOCAL_BIND) return this.applyBind(bind, "");
    this.set({ bindDialog: { bind, typed: "" } } as Partial<S>);
  }

  typePhrase(typed: string): void {
    const d = this.state().bindDialog;
    if (d) this.set({ bindDialog: { ...d, typed } } as Partial<S>);
  }

  cancelBind(): void {
    this.set({ bindDialog: null } as Partial<S>);
  }

  /** Confirms the dialog: nothing happens until the typed word matches. */
  async confirmBind(): Promise<void> {
    const d = this.state().bindDialog;
    if (!d || !phraseMatches(d.typed)) return;
    this.set({ bindDialog: null } as Partial<S>);
    await this.applyBind(d.bind, d.typed);
  }
}
