// The AI tab's local and user-defined parts: the Ollama and LM Studio endpoints with their
// detection (a changed endpoint is stored, then probed afresh), the user-defined providers of the
// library (add or replace by name, delete), and the administrator's AI call logs with a filter on
// purpose or model. The LM Studio token is kept by the back end as the first key of the
// lm_studio key pool; saving or clearing it probes the server afresh with what is now stored.
//
//   const local = new AiLocalController({ invoke, libPath, toast, t, settings: view.settings });
//   await local.load();
//   await local.saveEndpoint("ollama", "http://127.0.0.1:11500");
import type { Invoke } from "../../ipc/commands";
import type { AdminAiLogEntry, AiSettings, CustomProviderConfig, LocalModelProbe } from "../../ipc/generated/commands";
import { Controller, type Toast, type Translate } from "../../shared/controller";

export type LocalKind = "ollama" | "lmstudio";

export interface AiLocalState {
  probes: Record<LocalKind, LocalModelProbe | null>;
  detecting: Record<LocalKind, boolean>;
  custom: CustomProviderConfig[];
  logs: AdminAiLogEntry[] | null;
  logsBusy: boolean;
  /** The LM Studio token as typed (never one read back). */
  token: string;
}

export interface AiLocalDeps {
  invoke: Invoke;
  libPath: string;
  toast: Toast;
  t: Translate;
  /** Reads the tab's settings again (whether a token is stored among them). */
  reload?: () => Promise<void>;
  /** Told each list of the user-defined services read, with the service whose deletion it
   *  follows (the default provider and the keys are chosen from them). */
  customListed?: (list: CustomProviderConfig[], removed?: CustomProviderConfig) => void | Promise<void>;
}

const LM_STUDIO = { kind: "lm_studio" } as const;

export interface CustomDraft {
  name: string;
  base_url: string;
  model: string;
}

const ENDPOINT_FAIL: Record<LocalKind, string> = {
  ollama: "ai:toast.updateOllamaEndpointFailed",
  lmstudio: "ai:toast.updateLmStudioEndpointFailed",
};

/** The rows whose purpose or model holds the filter (case ignored); all rows for an empty one. */
/** What a model-list probe's failure was, read off the HTTP library's words: the address
 *  refused the connection, answered with a status, did not answer in time, or names a host
 *  nobody knows; anything else is no answer. The words themselves stay for the details. */
export type ProbeFailure = { kind: "refused" } | { kind: "status"; status: string } | { kind: "timeout" } | { kind: "host" } | { kind: "noAnswer" };

export function probeFailureOf(error: string): ProbeFailure {
  const status = /http status:? (\d{3})/i.exec(error);
  if (status) return { kind: "status", status: status[1] };
  if (/timed out|timeout/i.test(error)) return { kind: "timeout" };
  if (/couldn't connect|connection refused|failed to connect/i.test(error)) return { kind: "refused" };
  if (/resolve host|could not resolve/i.test(error)) return { kind: "host" };
  return { kind: "noAnswer" };
}

export function filterLogs(rows: readonly AdminAiLogEntry[], filter: string): AdminAiLogEntry[] {
  const f = filter.trim().toLowerCase();
  if (!f) return [...rows];
  return rows.filter((r) => r.purpose.toLowerCase().includes(f) || r.model.toLowerCase().includes(f));
}

export class AiLocalController extends Controller<AiLocalState, AiLocalDeps> {
  private settings: AiSettings;

  constructor(deps: AiLocalDeps & { settings: AiSettings }) {
    super({ probes: { ollama: null, lmstudio: null }, detecting: { ollama: false, lmstudio: false }, custom: [], logs: null, logsBusy: false, token: "" }, deps);
    this.settings = deps.settings;
  }

  /** The endpoint stored for a kind (empty: the back end's default). */
  endpoint(kind: LocalKind): string {
    return kind === "ollama" ? this.settings.ollama_endpoint : this.settings.lmstudio_endpoint;
  }

  /** The tab's latest settings (another control may have changed the provider or model). */
  track(settings: AiSettings): void {
    this.settings = settings;
  }

  async load(): Promise<void> {
    await Promise.all([this.detect("ollama", false), this.detect("lmstudio", false), this.loadCustom()]);
  }

  async detect(kind: LocalKind, force: boolean): Promise<void> {
    const { invoke } = this.d;
    this.set({ detecting: { ...this.state().detecting, [kind]: true } });
    const args = { endpoint: this.endpoint(kind) || null, force };
    try {
      const probe = kind === "ollama" ? await invoke("ai_detect_ollama", args) : await invoke("ai_detect_lmstudio", args);
      this.set({ probes: { ...this.state().probes, [kind]: probe } });
    } catch (error) {
      // Detection answers a probe even when nothing listens; a failed call keeps the last one.
      this.fail(ENDPOINT_FAIL[kind], error);
    } finally {
      this.set({ detecting: { ...this.state().detecting, [kind]: false } });
    }
  }

  /** Stores a new endpoint (blank: the default) and probes it afresh; returns the settings. */
  async saveEndpoint(kind: LocalKind, text: string): Promise<AiSettings | null> {
    const s = this.settings;
    const value = text.trim();
    if (value === this.endpoint(kind)) return s;
    const ollama = kind === "ollama" ? value : s.ollama_endpoint;
    const lmstudio = kind === "lmstudio" ? value : s.lmstudio_endpoint;
    try {
      this.settings = await this.d.invoke("ai_update_settings", {
        libPath: this.d.libPath,
        defaultProvider: s.default_provider,
        ollamaEndpoint: ollama || null,
        lmstudioEndpoint: lmstudio || null,
        selectedModel: s.selected_model ?? null,
      });
    } catch (error) {
      this.fail(ENDPOINT_FAIL[kind], error);
      return null;
    }
    await this.detect(kind, true);
    return this.settings;
  }

  typeToken(text: string): void {
    this.set({ token: text });
  }

  /** Stores the typed token (nothing when none is typed), then detects LM Studio with it. */
  async saveToken(): Promise<void> {
    const token = this.state().token.trim();
    if (!token) return;
    try {
      await this.d.invoke("ai_set_key", { provider: LM_STUDIO, key: token });
      // The last probe answered for the token before this one: shown beside the new one, its
      // refusal would read as this token's until the probe below answers.
      this.set({ token: "", probes: { ...this.state().probes, lmstudio: null } });
      this.d.toast({ level: "success", text: this.d.t("ai:toast.lmStudioTokenSaved") });
    } catch (error) {
      this.fail("ai:toast.saveLmStudioTokenFailed", error);
      return;
    }
    await this.d.reload?.();
    await this.detect("lmstudio", true);
  }

  /** Forgets the stored token, then detects LM Studio without one. */
  async clearToken(): Promise<void> {
    try {
      await this.d.invoke("ai_clear_key", { provider: LM_STUDIO });
      this.set({ probes: { ...this.state().probes, lmstudio: null } });
      this.d.toast({ level: "success", text: this.d.t("ai:toast.lmStudioTokenCleared") });
    } catch (error) {
      this.fail("ai:toast.clearLmStudioTokenFailed", error);
      return;
    }
    await this.d.reload?.();
    await this.detect("lmstudio", true);
  }

  /** Tests the stored token against the configured server. */
  async verifyToken(): Promise<void> {
    try {
      const r = await this.d.invoke("ai_ping_key_pool", { libPath: this.d.libPath, provider: LM_STUDIO, inlineKeys: null });
      this.d.toast(
        r.passed === r.total
          ? { level: "success", text: this.d.t("ai:toast.keyPoolPingOk", { count: r.total }) }
          : { level: "warning", text: this.d.t("ai:toast.keyPoolPingPartial", { ok: r.passed, count: r.total }) },
      );
    } catch (error) {
      this.fail("ai:toast.keyPingFailed", error);
    }
  }

  /** Lists the user-defined services; `removed` is the one just deleted, if any. */
  async loadCustom(removed?: CustomProviderConfig): Promise<void> {
    let custom: CustomProviderConfig[];
    try {
      custom = await this.d.invoke("ai_custom_list", { libPath: this.d.libPath });
    } catch (error) {
      this.fail("ai:toast.loadCustomProvidersFailed", error);
      return;
    }
    this.set({ custom });
    await this.d.customListed?.(custom, removed);
  }

  /** Adds a provider, or replaces the one of that name; true when the back end took it. */
  async saveCustom(draft: CustomDraft): Promise<boolean> {
    const config: CustomProviderConfig = {
      name: draft.name.trim(),
      ident: "",
      base_url: draft.base_url.trim(),
      model: draft.model.trim(),
      api_format: "openai_compatible",
    };
    try {
      await this.d.invoke("ai_custom_upsert", { libPath: this.d.libPath, config });
    } catch (error) {
      this.fail("ai:toast.saveFailed", error);
      return false;
    }
    this.d.toast({ level: "success", text: this.d.t("ai:toast.customProviderSaved") });
    await this.loadCustom();
    return true;
  }

  /** Deletes the service of `ident`; the back end clears its keys and their address with it. */
  async deleteCustom(ident: string): Promise<void> {
    const removed = this.state().custom.find((c) => c.ident === ident);
    try {
      await this.d.invoke("ai_custom_delete", { libPath: this.d.libPath, ident });
      this.d.toast({ level: "success", text: this.d.t("ai:toast.customProviderDeleted") });
    } catch (error) {
      this.fail("ai:toast.deleteFailed", error);
      await this.loadCustom();
      return;
    }
    await this.loadCustom(removed);
  }

  /** The administrator's latest calls; a failure keeps the rows shown before. */
  async queryLogs(): Promise<void> {
    this.set({ logsBusy: true });
    try {
      const logs = await this.d.invoke("ai_admin_logs_query", { userId: null, provider: null, status: null, offset: 0, limit: 100 });
      this.set({ logs });
    } catch (error) {
      this.d.toast({ level: "error", text: this.words(error) });
    } finally {
      this.set({ logsBusy: false });
    }
  }
}
