// The OCR tab's state and calls: the provider presets with the library's active one, each
// provider's key (kept by the back end, known here only as configured or not) with what is typed
// for it, the provider's key page, and the switch of the active provider.
//
//   const ocr = new OcrController({ invoke, libPath, toast, t });
//   await ocr.load();              // state().presets, state().active, state().keys
//   ocr.type("mineru", "sk-1");
//   await ocr.saveKey(preset);
import type { Invoke } from "../../ipc/commands";
import type { OcrProvider, OcrProviderPreset } from "../../ipc/generated/commands";
import { errorDetail } from "../../i18n/errorText";
import { Observable, type Toast, type Translate } from "../../shared/controller";

/** Whether `a` names the provider `b`: the same kind, and for a user's own service the same name. */
export function sameOcrProvider(a: OcrProvider | null | undefined, b: OcrProvider): boolean {
  return !!a && a.kind === b.kind && (a.kind !== "custom" || (b.kind === "custom" && a.name === b.name));
}

/** Whether a preset can serve as it stands: a key stored where it needs one. The preset for the
 *  user's own services names no service by itself (those are added and chosen one by one), so it
 *  is never configured on its own. */
export function presetConfigured(p: OcrProviderPreset, keys: Record<string, boolean>): boolean {
  if (p.provider.kind === "custom") return false;
  return !p.needs_api_key || keys[p.ident] === true;
}

/** The catalogue key of the preset's note where the back end's own note is not for the reader
 *  (the custom preset's speaks of a configuration field); null keeps the back end's note. */
export function presetNoteKey(p: OcrProviderPreset): string | null {
  return p.provider.kind === "custom" ? "settings:ocr.panel.customHint" : null;
}

export interface OcrState {
  /** The presets; null until read. */
  presets: OcrProviderPreset[] | null;
  active: OcrProvider | null;
  /** Whether a key is stored, by the preset's ident (presets that need one). */
  keys: Record<string, boolean>;
  /** The key typed for each preset, by its ident. */
  typed: Record<string, string>;
}

export interface OcrDeps {
  invoke: Invoke;
  libPath: string;
  toast: Toast;
  t: Translate;
}

export class OcrController extends Observable<OcrState> {
  private d: OcrDeps;
  // Grows with each load: only the newest one's answer counts.
  private loads = 0;

  constructor(deps: OcrDeps) {
    super({ presets: null, active: null, keys: {}, typed: {} });
    this.d = deps;
  }

  /** Takes the latest back end, library and texts; tells no one (call it while rendering). */
  bind(deps: OcrDeps): void {
    this.d = deps;
  }

  private fail(key: string, error: unknown) {
    this.d.toast({ level: "error", text: this.d.t(key, { error: errorDetail(error) }) });
  }

  async load(): Promise<void> {
    const n = ++this.loads;
    const { invoke, libPath } = this.d;
    let list: OcrProviderPreset[];
    try {
      const [presets, settings] = await Promise.all([invoke("ocr_list_presets"), invoke("ocr_settings_get", { libPath })]);
      if (n !== this.loads) return;
      list = presets;
      this.set({ presets, active: settings.active_provider ?? null });
    } catch (error) {
      if (n === this.loads) this.fail("settings:ocr.panel.loadFailed", error);
      return;
    }
    await this.readKeys(list);
  }

  /** Whether each preset that needs a key has one; one that cannot be asked counts as none. */
  private async readKeys(list: readonly OcrProviderPreset[]): Promise<void> {
    const entries = await Promise.all(
      list.filter((p) => p.needs_api_key).map(async (p) => [p.ident, await this.d.invoke("ocr_key_get_masked", { provider: p.provider }).catch(() => false)] as const),
    );
    this.set({ keys: Object.fromEntries(entries) });
  }

  type(ident: string, text: string): void {
    this.set({ typed: { ...this.state().typed, [ident]: text } });
  }

  /** Stores the key typed for the preset (trimmed; nothing when blank), then asks the keys again. */
  async saveKey(p: OcrProviderPreset): Promise<void> {
    const key = (this.state().typed[p.ident] ?? "").trim();
    if (!key) return;
    try {
      await this.d.invoke("ocr_key_set", { provider: p.provider, key });
      this.set({ typed: { ...this.state().typed, [p.ident]: "" } });
      this.d.toast({ level: "success", text: this.d.t("settings:ocr.keyForm.saveSuccess") });
    } catch (error) {
      this.fail("settings:ocr.keyForm.saveError", error);
    }
    await this.readKeys(this.state().presets ?? []);
  }

  async clearKey(p: OcrProviderPreset): Promise<void> {
    try {
      await this.d.invoke("ocr_key_clear", { provider: p.provider });
      this.d.toast({ level: "success", text: this.d.t("settings:ocr.keyForm.clearSuccess") });
    } catch (error) {
      this.fail("settings:ocr.keyForm.clearError", error);
    }
    await this.readKeys(this.state().presets ?? []);
  }

  async makeActive(p: OcrProviderPreset): Promise<void> {
    try {
      const s = await this.d.invoke("ocr_settings_set_active_provider", { libPath: this.d.libPath, provider: p.provider });
      this.set({ active: s.active_provider ?? null });
      this.d.toast({ level: "success", text: this.d.t("settings:ocr.panel.switchedTo", { name: p.label }) });
    } catch (error) {
      this.fail("settings:ocr.panel.saveFailed", error);
    }
  }

  /** The provider's page where a key is had, in the browser. */
  async openKeyPage(p: OcrProviderPreset): Promise<void> {
    await this.d.invoke("open_provider_key_url", { provider: p.ident }).catch((e: unknown) => this.d.toast({ level: "error", text: errorDetail(e) }));
  }
}
