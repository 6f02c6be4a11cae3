// The AI tab's settings of a library: the consent, the default provider and the default model
// (typed, stored when the field is left with a changed value; an empty field means automatic).
// The key pool and the local providers are the tab's sections of their own, which hand their
// changes back here.
//
//   const ai = new AiSettingsController({ invoke, libPath, toast, t });
//   await ai.load();                 // state().view, state().model
//   ai.editModel(" deepseek-chat ");
//   await ai.commitModel();          // stores "deepseek-chat"
import type { Invoke } from "../../ipc/commands";
import type { AiSettings, AiSettingsView, Provider } from "../../ipc/generated/commands";
import { PROVIDER_CATALOGUE, providerIdentifier } from "../../ai/modelChoice";
import { Controller, Latest, type Toast, type Translate } from "../../shared/controller";

export interface AiSettingsState {
  /** The settings as stored; null until read. */
  view: AiSettingsView | null;
  /** The default model's field as typed. */
  model: string;
}

export interface AiSettingsDeps {
  invoke: Invoke;
  libPath: string;
  toast: Toast;
  t: Translate;
}

export class AiSettingsController extends Controller<AiSettingsState, AiSettingsDeps> {
  private readonly reads = new Latest();

  constructor(deps: AiSettingsDeps) {
    super({ view: null, model: "" }, deps);
  }

  /** Reads the settings; the model field shows the stored model. */
  async load(): Promise<void> {
    await this.runLoad(this.reads, () => this.d.invoke("ai_get_settings", { libPath: this.d.libPath }), {
      done: (view) => this.set({ view, model: view.settings.selected_model ?? "" }),
      fail: "ai:toast.loadSettingsFailed",
    });
  }

  /** Reads the settings again (after a section changed them); the model field keeps what is typed. */
  async reload(): Promise<void> {
    try {
      this.set({ view: await this.d.invoke("ai_get_settings", { libPath: this.d.libPath }) });
    } catch (error) {
      this.fail("ai:toast.loadSettingsFailed", error);
    }
  }

  /** Settings a section of the tab stored. */
  saved(settings: AiSettings): void {
    const { view } = this.state();
    if (view) this.set({ view: { ...view, settings } });
  }

  async setConsent(on: boolean): Promise<void> {
    const { view } = this.state();
    if (!view) return;
    try {
      const settings = await this.d.invoke("ai_set_consent", { libPath: this.d.libPath, consented: on });
      this.set({ view: { ...view, settings } });
      this.d.toast({ level: "success", text: this.d.t(on ? "ai:toast.consentEnabled" : "ai:toast.consentDisabled") });
    } catch (error) {
      this.fail("ai:toast.saveFailed", error);
    }
  }

  /** The provider of the catalogue entry with this identifier becomes the default, with the
   *  automatic model; an identifier the catalogue does not know changes nothing. */
  async chooseProvider(identifier: string): Promise<void> {
    const entry = PROVIDER_CATALOGUE.find((p) => providerIdentifier({ kind: p.kind } as Provider) === identifier);
    if (entry) await this.save({ kind: entry.kind } as Provider, null, "ai:toast.switchProviderFailed");
  }

  editModel(text: string): void {
    this.set({ model: text });
  }

  /** Stores the typed model when it differs from the stored one (blank: automatic). */
  async commitModel(): Promise<void> {
    const { view, model } = this.state();
    if (!view) return;
    const next = model.trim() || null;
    if (next !== (view.settings.selected_model ?? null)) await this.save(view.settings.default_provider, next, "ai:toast.saveDefaultModelFailed");
  }

  /** Stores the address MiMo is reached at (blank: none); an unchanged one is not sent. */
  async saveMilmEndpoint(text: string): Promise<void> {
    const { view } = this.state();
    if (!view) return;
    const s = view.settings;
    const value = text.trim();
    if (value === (s.milm_endpoint ?? "")) return;
    try {
      const settings = await this.d.invoke("ai_update_settings", {
        libPath: this.d.libPath,
        defaultProvider: s.default_provider,
        ollamaEndpoint: s.ollama_endpoint || null,
        lmstudioEndpoint: s.lmstudio_endpoint || null,
        milmEndpoint: value,
        selectedModel: s.selected_model ?? null,
      });
      this.set({ view: { ...this.state().view!, settings } });
      this.d.toast({ level: "success", text: this.d.t("ai:milmEndpoint.saved") });
    } catch (error) {
      this.fail("ai:milmEndpoint.saveFailed", error);
    }
  }

  /** Stores a model of the offered list (null: automatic). */
  async chooseModel(model: string | null): Promise<void> {
    this.set({ model: model ?? "" });
    await this.commitModel();
  }

  private async save(provider: Provider, selected: string | null, failKey: string): Promise<void> {
    const { view } = this.state();
    if (!view) return;
    const s = view.settings;
    try {
      const settings = await this.d.invoke("ai_update_settings", {
        libPath: this.d.libPath,
        defaultProvider: provider,
        ollamaEndpoint: s.ollama_endpoint || null,
        lmstudioEndpoint: s.lmstudio_endpoint || null,
        selectedModel: selected,
      });
      this.set({ view: { ...this.state().view!, settings }, model: settings.selected_model ?? "" });
    } catch (error) {
      this.fail(failKey, error);
    }
  }
}
