// The AI tab's provider keys: what is typed for each provider (new keys, one per line: a key
// pool), storing and clearing a provider's keys, and testing its stored pool. The back end keeps
// the keys; the page never reads one back. Each change reads the tab's settings again.
//
//   const keys = new AiKeysController({ invoke, libPath, toast, t, reload });
//   keys.type("deepseek", "sk-1\nsk-2");
//   await keys.save({ kind: "deep_seek" });   // both keys stored as the pool
import type { Invoke } from "../../ipc/commands";
import type { Provider } from "../../ipc/generated/commands";
import { providerIdentifier } from "../../ai/modelChoice";
import { Controller, type Toast, type Translate } from "../../shared/controller";

/** The keys a text holds: one per line, blank lines left out. */
export function keyLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

export interface AiKeysState {
  /** What is typed for each provider, by its identifier. */
  typed: Record<string, string>;
}

export interface AiKeysDeps {
  invoke: Invoke;
  libPath: string;
  toast: Toast;
  t: Translate;
  /** Reads the tab's settings again (the stored keys' counts among them). */
  reload: () => Promise<void>;
}

export class AiKeysController extends Controller<AiKeysState, AiKeysDeps> {
  constructor(deps: AiKeysDeps) {
    super({ typed: {} }, deps);
  }

  type(ident: string, text: string): void {
    this.set({ typed: { ...this.state().typed, [ident]: text } });
  }

  /** Stores the keys typed for the provider as its pool (nothing when none is typed). */
  async save(provider: Provider): Promise<void> {
    const ident = providerIdentifier(provider);
    const keys = keyLines(this.state().typed[ident] ?? "");
    if (keys.length === 0) return;
    try {
      await this.d.invoke("ai_set_key", { provider, key: keys.join("\n") });
      this.set({ typed: { ...this.state().typed, [ident]: "" } });
      this.d.toast({ level: "success", text: this.d.t("ai:toast.keysSaved", { count: keys.length }) });
    } catch (error) {
      this.fail("ai:toast.saveFailed", error);
    }
    await this.d.reload();
  }

  /** Tests every stored key of the provider, told as all passed or how many of them did. */
  async verify(provider: Provider): Promise<void> {
    try {
      const r = await this.d.invoke("ai_ping_key_pool", { libPath: this.d.libPath, provider, inlineKeys: null });
      this.d.toast(
        r.passed === r.total
          ? { level: "success", text: this.d.t("ai:toast.keyPoolPingOk", { count: r.total }) }
          : { level: "warning", text: this.d.t("ai:toast.keyPoolPingPartial", { ok: r.passed, count: r.total }) },
      );
    } catch (error) {
      this.fail("ai:toast.keyPingFailed", error);
    }
  }

  async clear(provider: Provider): Promise<void> {
    try {
      await this.d.invoke("ai_clear_key", { provider });
      this.d.toast({ level: "success", text: this.d.t("ai:toast.keyCleared") });
    } catch (error) {
      this.fail("ai:toast.clearFailed", error);
    }
    await this.d.reload();
  }
}
