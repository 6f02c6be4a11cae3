// The AI tab's settings of a library: the consent, the default provider (one of the catalogue
// or a user-defined service of the library) and the default model (typed, stored when the field
// is left with a changed value; an empty field means automatic). The key pool and the local and
// user-defined providers are the tab's sections of their own, which hand their changes back
// here; a deleted service that was the default gives way to the catalogue's first provider, and
// the tab says so.
//
//   const ai = new AiSettingsController({ invoke, libPath, toast, t });
//   await ai.load();                 // state().view, state().model
//   ai.editModel(" deepseek-chat ");
//   await ai.commitModel();          // stores "deepseek-chat"
//   await ai.customListed(list);     // the services the default may be chosen from
//   await ai.chooseProvider("custom:school");
import type { Invoke } from "../../ipc/commands";
import type { AiSettings, AiSettingsView, CustomProviderConfig, Provider } from "../../ipc/generated/commands";
import { PROVIDER_CATALOGUE, providerIdentifier, providerLabel } from "../../ai/modelChoice";
import { Controller, Latest, type Toast, type Translate } from "../../shared/controller";

export interface AiSettingsState {
  /** The settings as stored; null until read. */
  view: AiSettingsView | null;
  /** The default model's field as typed. */
  model: string;
  /** The library's user-defined services, as last listed; null until listed. */
  custom: CustomProviderConfig[] | null;
  /** What the tab says under the default provider after a change it did not ask for (the
   *  deleted service it was gave way); null when nothing. */
  notice: string | null;
}

/** The provider a library's settings start with, which the default goes back to when the
 *  user-defined service it named is deleted. */
export const FALLBACK_PROVIDER: Provider = { kind: PROVIDER_CATALOGUE[0].kind };

/** The provider of a user-defined service. */
export function customProvider(c: Pick<CustomProviderConfig, "name">): Provider {
  return { kind: "custom", name: c.name };
}

/** The services the default may be chosen from, each identity once: calls of an identity go to
 *  the first service the list holds with it. */
export function customChoices(list: readonly CustomProviderConfig[]): CustomProviderConfig[] {
  const seen = new Set<string>();
  return list.filter((c) => {
    if (seen.has(c.ident)) return false;
    seen.add(c.ident);
    return true;
  });
}

/** The user-defined service the default names, when it does and the listed services hold it not:
 *  its name (for the tab to say it is gone); else null. */
export function missingCustomDefault(settings: AiSettings, list: readonly CustomProviderConfig[] | null): string | null {
  const p = settings.default_provider;
  if (p.kind !== "custom" || list === null) return null;
  const ident = providerIdentifier(p);
  return list.some((c) => c.ident === ident) ? null : providerLabel(p);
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
    super({ view: null, model: "", custom: null, notice: null }, deps);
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

  /** The provider of the catalogue entry or the listed user-defined service with this
   *  identifier becomes the default, with the automatic model (a service's own model, then);
   *  an identifier neither knows changes nothing. */
  async chooseProvider(identifier: string): Promise<void> {
    const entry = PROVIDER_CATALOGUE.find((p) => providerIdentifier({ kind: p.kind } as Provider) === identifier);
    const service = entry ? undefined : customChoices(this.state().custom ?? []).find((c) => c.ident === identifier);
    const provider = entry ? ({ kind: entry.kind } as Provider) : service ? customProvider(service) : null;
    if (!provider) return;
    if (await this.save(provider, null, "ai:toast.switchProviderFailed")) this.set({ notice: null });
  }

  /** The user-defined services as the tab's section listed them, after `removed` was deleted
   *  when one was. A deleted service that was the default gives way to the fallback provider,
   *  which the notice names; a change of the services reads the settings again, whose key
   *  counts are per service. */
  async customListed(list: CustomProviderConfig[], removed?: CustomProviderConfig): Promise<void> {
    const before = this.state().custom;
    const p = this.state().view?.settings.default_provider;
    if (removed && p?.kind === "custom" && providerIdentifier(p) === removed.ident && !list.some((c) => c.ident === removed.ident)) {
      // The list without the service is taken with the default that replaces it, so that the
      // tab never shows the default as a service gone missing on the way.
      const fell = await this.save(FALLBACK_PROVIDER, null, "ai:toast.switchProviderFailed");
      this.set({ custom: list, ...(fell ? { notice: this.d.t("ai:defaultProvider.customRemoved", { name: removed.name, fallback: providerLabel(FALLBACK_PROVIDER) }) } : {}) });
    } else {
      this.set({ custom: list });
    }
    if (!this.state().view) return;
    const idents = (l: readonly CustomProviderConfig[] | null) => (l ?? []).map((c) => c.ident).join("\n");
    if (before !== null && idents(before) !== idents(list)) await this.reload();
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

  /** Stores the default provider and model; true when the back end took them. */
  private async save(provider: Provider, selected: string | null, failKey: string): Promise<boolean> {
    const { view } = this.state();
    if (!view) return false;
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
      return true;
    } catch (error) {
      this.fail(failKey, error);
      return false;
    }
  }
}
