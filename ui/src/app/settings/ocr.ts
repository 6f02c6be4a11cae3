// The OCR tab's state and calls: the provider presets with the library's active one, the
// library's own services (add, change, delete), each provider's key (kept by the back end, known
// here only as configured or not) with what is typed for it, the provider's key page, and the
// switch of the active provider.
//
//   const ocr = new OcrController({ invoke, libPath, toast, t });
//   await ocr.load();              // state().presets, state().custom, state().active, state().keys
//   ocr.type("mineru", "sk-1");
//   await ocr.saveKey(preset);
//   ocr.startAdd();  ocr.editForm({ name: "本机", baseUrl: "http://127.0.0.1:8000" });
//   await ocr.saveForm();          // ocr_custom_upsert, then the list read again
import type { Invoke } from "../../ipc/commands";
import type { OcrApiFormat, OcrCustomProviderConfig, OcrProvider, OcrProviderPreset } from "../../ipc/generated/commands";
import { errorDetail } from "../../i18n/errorText";
import { Controller, Latest, type Toast, type Translate } from "../../shared/controller";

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

/** What a key, the active choice and the key page are about: a preset, or a service of the
 *  user's own as `customEntry` gives it. */
export type OcrEntry = Pick<OcrProviderPreset, "ident" | "provider" | "label">;

/** A user-defined service as the key and active-provider commands name it. */
export function customEntry(c: OcrCustomProviderConfig): OcrEntry {
  return { ident: c.ident, provider: { kind: "custom", name: c.name }, label: c.name };
}

/** The form of a service being added, or changed (its name, which its identifier comes from,
 *  stays). */
export interface CustomForm {
  /** The identifier of the service changed; null for a new one. */
  ident: string | null;
  name: string;
  baseUrl: string;
  format: OcrApiFormat;
  /** A key to store with a new service (optional). */
  key: string;
}

export interface OcrState {
  /** The presets; null until read. */
  presets: OcrProviderPreset[] | null;
  /** The library's own services, in file order. */
  custom: OcrCustomProviderConfig[];
  active: OcrProvider | null;
  /** Whether a key is stored, by ident (presets that need one, and every service of the user's). */
  keys: Record<string, boolean>;
  /** The key typed for each provider, by its ident. */
  typed: Record<string, string>;
  form: CustomForm | null;
  /** The service whose deletion waits for the user's yes. */
  confirmDelete: OcrCustomProviderConfig | null;
  /** A service is being saved or deleted. */
  busy: boolean;
  /** The presets could not be read: the tab has nothing to offer. */
  unavailable: boolean;
}

export interface OcrDeps {
  invoke: Invoke;
  libPath: string;
  toast: Toast;
  t: Translate;
}

export class OcrController extends Controller<OcrState, OcrDeps> {
  private readonly loads = new Latest();

  constructor(deps: OcrDeps) {
    super({ presets: null, custom: [], active: null, keys: {}, typed: {}, form: null, confirmDelete: null, busy: false, unavailable: false }, deps);
  }

  async load(): Promise<void> {
    const { invoke, libPath } = this.d;
    const current = this.loads.begin();
    try {
      const [presets, settings] = await Promise.all([invoke("ocr_list_presets"), invoke("ocr_settings_get", { libPath })]);
      if (!current()) return;
      this.set({ presets, active: settings.active_provider ?? null, unavailable: false });
    } catch (error) {
      if (!current()) return;
      if (!this.state().presets) this.set({ unavailable: true });
      this.fail("settings:ocr.panel.loadFailed", error);
      return;
    }
    // An unreadable list of the user's services leaves the presets usable.
    await this.readCustom();
    if (current()) await this.readKeys();
  }

  /** The library's own services read again (the list stays as it was when that fails). */
  private async readCustom(): Promise<void> {
    try {
      this.set({ custom: await this.d.invoke("ocr_custom_list", { libPath: this.d.libPath }) });
    } catch (error) {
      this.fail("settings:ocr.panel.loadFailed", error);
    }
  }

  /** Whether each preset that needs a key, and each service of the user's, has one; one that
   *  cannot be asked counts as none. */
  private async readKeys(): Promise<void> {
    const owners: OcrEntry[] = [...(this.state().presets ?? []).filter((p) => p.needs_api_key), ...this.state().custom.map(customEntry)];
    const entries = await Promise.all(
      owners.map(async (p) => [p.ident, await this.d.invoke("ocr_key_get_masked", { provider: p.provider }).catch(() => false)] as const),
    );
    this.set({ keys: Object.fromEntries(entries) });
  }

  type(ident: string, text: string): void {
    this.set({ typed: { ...this.state().typed, [ident]: text } });
  }

  /** Stores the key typed for the preset (trimmed; nothing when blank), then asks the keys again. */
  async saveKey(p: OcrEntry): Promise<void> {
    const key = (this.state().typed[p.ident] ?? "").trim();
    if (!key) return;
    try {
      await this.d.invoke("ocr_key_set", { provider: p.provider, key });
      this.set({ typed: { ...this.state().typed, [p.ident]: "" } });
      this.d.toast({ level: "success", text: this.d.t("settings:ocr.keyForm.saveSuccess") });
    } catch (error) {
      this.fail("settings:ocr.keyForm.saveError", error);
    }
    await this.readKeys();
  }

  async clearKey(p: OcrEntry): Promise<void> {
    try {
      await this.d.invoke("ocr_key_clear", { provider: p.provider });
      this.d.toast({ level: "success", text: this.d.t("settings:ocr.keyForm.clearSuccess") });
    } catch (error) {
      this.fail("settings:ocr.keyForm.clearError", error);
    }
    await this.readKeys();
  }

  async makeActive(p: OcrEntry): Promise<void> {
    await this.storeActive(p, "settings:ocr.panel.switchedTo");
  }

  /** Stores `p` as the library's active provider and says so with `told` (its name filled in). */
  private async storeActive(p: OcrEntry, told: string): Promise<void> {
    try {
      const s = await this.d.invoke("ocr_settings_set_active_provider", { libPath: this.d.libPath, provider: p.provider });
      this.set({ active: s.active_provider ?? null });
      this.d.toast({ level: "success", text: this.d.t(told, { name: p.label }) });
    } catch (error) {
      this.fail("settings:ocr.panel.saveFailed", error);
    }
  }

  /** The provider's page where a key is had, in the browser. */
  async openKeyPage(p: OcrEntry): Promise<void> {
    await this.d.invoke("open_provider_key_url", { provider: p.ident }).catch((e: unknown) => this.d.toast({ level: "error", text: errorDetail(e) }));
  }

  /** Opens the form for a new service, its name given (e.g. the local MinerU) or empty. */
  startAdd(name = ""): void {
    this.set({ form: { ident: null, name, baseUrl: "", format: "mineru_compatible", key: "" } });
  }

  /** Opens the form on a service of the user's, to change its address or protocol. */
  startEdit(c: OcrCustomProviderConfig): void {
    this.set({ form: { ident: c.ident, name: c.name, baseUrl: c.base_url, format: c.api_format, key: "" } });
  }

  editForm(patch: Partial<Omit<CustomForm, "ident">>): void {
    const form = this.state().form;
    if (!form) return;
    // A changed service keeps its name: a new name would be another service.
    this.set({ form: { ...form, ...patch, ...(form.ident !== null ? { name: form.name } : {}) } });
  }

  cancelForm(): void {
    this.set({ form: null });
  }

  /**
   * Saves the form's service (the back end trims the name, normalises the address and refuses
   * what it cannot use, with its reason in the toast; the form then stays as typed), stores the
   * key typed for a new one, and reads the list and the keys again.
   */
  async saveForm(): Promise<void> {
    const form = this.state().form;
    if (!form || this.state().busy) return;
    this.set({ busy: true });
    let saved: OcrCustomProviderConfig;
    try {
      saved = await this.d.invoke("ocr_custom_upsert", {
        libPath: this.d.libPath,
        config: { name: form.name, ident: form.ident ?? "", base_url: form.baseUrl, api_format: form.format },
      });
    } catch (error) {
      this.set({ busy: false });
      this.fail("settings:ocr.panel.saveFailed", error);
      return;
    }
    const key = form.key.trim();
    let keyFailed = false;
    if (key) {
      await this.d.invoke("ocr_key_set", { provider: customEntry(saved).provider, key }).catch((error: unknown) => {
        keyFailed = true;
        this.fail("settings:ocr.keyForm.saveError", error);
      });
    }
    this.set({ form: null, busy: false, unavailable: false });
    if (!keyFailed) this.d.toast({ level: "success", text: this.d.t("settings:ocr.panel.saveSuccess") });
    await this.readCustom();
    await this.readKeys();
  }

  /** The preset an import uses when the library has chosen none: the default one. */
  defaultPreset(): OcrProviderPreset | null {
    return this.state().presets?.find((p) => p.is_default) ?? null;
  }

  /** Whether the service is the library's active one. */
  isActive(c: OcrCustomProviderConfig): boolean {
    return sameOcrProvider(this.state().active, customEntry(c).provider);
  }

  /** Asks before a service of the user's is deleted; `deleteCustom` is the yes. */
  askDelete(c: OcrCustomProviderConfig): void {
    if (!this.state().busy) this.set({ confirmDelete: c });
  }

  cancelDelete(): void {
    this.set({ confirmDelete: null });
  }

  /**
   * Deletes the service the user agreed to delete, with its stored key. When the library's
   * active service is gone with it, the library falls back to the default preset, the one an
   * import takes when none is chosen, and says so: a choice of a service that no longer exists
   * is never kept.
   */
  async deleteCustom(): Promise<void> {
    const c = this.state().confirmDelete;
    if (!c || this.state().busy) return;
    this.set({ busy: true, confirmDelete: null });
    let deleted = false;
    try {
      await this.d.invoke("ocr_custom_delete", { libPath: this.d.libPath, ident: c.ident });
      deleted = true;
      const form = this.state().form;
      this.set({ form: form?.ident === c.ident ? null : form });
    } catch (error) {
      this.fail("settings:ocr.panel.deleteFailed", error);
    }
    this.set({ busy: false });
    await this.readCustom();
    if (deleted) await this.leaveGoneActive();
    await this.readKeys();
  }

  /** After a deletion: an active service of the user's that is no longer listed gives way to
   *  the default preset. */
  private async leaveGoneActive(): Promise<void> {
    const active = this.state().active;
    const fallback = this.defaultPreset();
    const gone = active?.kind === "custom" && !this.state().custom.some((e) => e.name === active.name);
    if (gone && fallback) await this.storeActive(fallback, "settings:ocr.panel.removedProviderFallback");
    else this.d.toast({ level: "success", text: this.d.t("settings:ocr.panel.deleteSuccess") });
  }
}
