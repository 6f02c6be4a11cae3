// The AI tab's choice of the default model: the catalogue's recommended models of the default
// provider, the models the provider itself lists (fetched by the back end, which keeps them a
// day), with the list's age, whether it is stale, and why it could not be fetched. A refresh
// checks the provider's key first and then fetches the list afresh. Local servers offer what
// their detection found instead, with the time it was found.
//
//   const models = new ModelListController({ invoke, libPath, t });
//   await models.load(settings, true);   // cached or fetched list, no key check
//   await models.refresh();              // key check, then a fresh list
//   modelOptions(settings.default_provider, models.state().models);
import type { Invoke } from "../../ipc/commands";
import type { AiSettings, ModelListReply, Provider } from "../../ipc/generated/commands";
import { readAiError, knownAiCode } from "../../ai/aiError";
import { PROVIDER_CATALOGUE } from "../../ai/modelChoice";
import { Controller, Latest, type Translate } from "../../shared/controller";

/** How long the back end serves a fetched list before fetching again (seconds). */
export const LIST_FRESH_SECONDS = 86_399;

export interface ModelOption {
  id: string;
  recommended: boolean;
}

/** The recommended models of the provider first (in the catalogue's order), then the listed
 *  ones that are not among them, each once. */
export function modelOptions(provider: Provider, listed: readonly string[]): ModelOption[] {
  const recommended = PROVIDER_CATALOGUE.find((e) => e.kind === provider.kind)?.models ?? [];
  const out: ModelOption[] = recommended.map((id) => ({ id, recommended: true }));
  const seen = new Set<string>(recommended);
  for (const id of listed) {
    if (seen.has(id)) continue;
    seen.add(id);
    out.push({ id, recommended: false });
  }
  return out;
}

/** Whether the shown list is older than the back end keeps a list (it could not be renewed). */
export function isStale(reply: ModelListReply | null, now: number): boolean {
  if (!reply || reply.models.length === 0 || reply.fetched_at <= 0) return false;
  return now - reply.fetched_at > LIST_FRESH_SECONDS;
}

/** A span of seconds in the largest whole unit that fits (minutes, hours or days). */
export function spanText(seconds: number, language: string): string {
  const s = Math.max(0, Math.floor(seconds));
  const [unit, n] = s < 3600 ? (["minute", Math.max(1, Math.floor(s / 60))] as const) : s < 86_400 ? (["hour", Math.floor(s / 3600)] as const) : (["day", Math.floor(s / 86_400)] as const);
  return new Intl.NumberFormat(language, { style: "unit", unit, unitDisplay: "long" }).format(n);
}

/** The text of a failure in the AI tab: a known AI code by its catalogue text (the message
 *  when that is missing), anything else by its message; a refused key says so. */
export function failureText(error: unknown, t: Translate): string {
  const f = readAiError(error);
  const code = knownAiCode(f.code);
  if (code === "E-EXT-AI-401") return t("ai:defaultModel.keyInvalid");
  const key = `ai:errorCode.${code}`;
  const named = code ? t(key) : "";
  return t("ai:defaultModel.fetchFailed", { error: named && named !== key ? named : f.message || (f.code ?? "") });
}

/** When a list was fetched, as the line says it: a moment ago, or how long ago. */
export function ageText(fetchedAt: number, now: number, t: Translate, language: string): string {
  const age = now - fetchedAt;
  if (age < 60) return t("ai:defaultModel.updatedJustNow");
  return t("ai:defaultModel.updatedAgo", { time: spanText(age, language) });
}

/** What the list's line says: its failure, that it is the cached list of an offline provider,
 *  or its age; a cached list shown after a failure says how old it is too. Null when there is
 *  nothing to say (no list fetched). */
export function listStatus(reply: ModelListReply | null, now: number, t: Translate, language: string): string | null {
  if (!reply) return null;
  if (reply.error_kind === "invalid_key") return t("ai:defaultModel.keyInvalid");
  if (reply.error_kind) {
    const cached = reply.from_cache && reply.models.length > 0 && reply.fetched_at > 0;
    const offline = cached && (reply.error_kind === "network" || reply.error_kind === "rate_limited");
    const line = offline ? t("ai:defaultModel.updatedOffline") : failureText(reply.error ?? reply.error_kind, t);
    return cached ? `${line} · ${ageText(reply.fetched_at, now, t, language)}` : line;
  }
  return ageText(reply.fetched_at, now, t, language);
}

/** The line of the list the tab shows: a failed key check; a cloud provider's list by its
 *  reply; a local server's by the time of its detection. */
export function statusLine(s: Pick<ModelListState, "keyFailure" | "reply" | "detectedAt">, now: number, t: Translate, language: string): string | null {
  if (s.keyFailure !== null) return s.keyFailure;
  if (s.reply) return listStatus(s.reply, now, t, language);
  return s.detectedAt !== null ? ageText(s.detectedAt, now, t, language) : null;
}

export interface ModelListState {
  /** The provider the list is of; null before the first load. */
  provider: Provider | null;
  /** The back end's last reply for a cloud provider; null when none was asked for. */
  reply: ModelListReply | null;
  /** The ids offered besides the recommended ones (listed or detected). */
  models: string[];
  /** A failed key check, as its text. */
  keyFailure: string | null;
  /** When a local server's models were last detected (Unix seconds); null before. */
  detectedAt: number | null;
  busy: boolean;
}

export interface ModelListDeps {
  invoke: Invoke;
  libPath: string;
  t: Translate;
  /** The time in Unix seconds (tests pass their own). */
  now?: () => number;
}

const LOCAL = new Set<Provider["kind"]>(["ollama", "lm_studio"]);

export class ModelListController extends Controller<ModelListState, ModelListDeps> {
  private settings: AiSettings | null = null;
  private readonly loads = new Latest();

  constructor(deps: ModelListDeps) {
    super({ provider: null, reply: null, models: [], keyFailure: null, detectedAt: null, busy: false }, deps);
  }

  /** The models of the settings' default provider: a local server's detected ones; a cloud
   *  provider's list (the back end's cached one while it is fresh) only when it has a key to
   *  ask with or needs none of the catalogue, since a keyless request can only be refused. */
  async load(settings: AiSettings, hasKey: boolean): Promise<void> {
    this.settings = settings;
    const provider = settings.default_provider;
    const current = this.loads.begin();
    this.set({ provider, reply: null, models: [], keyFailure: null, detectedAt: null });
    if (LOCAL.has(provider.kind)) {
      await this.detect(provider, current, false);
      return;
    }
    if (!hasKey && provider.kind !== "custom") return;
    await this.fetch(provider, current, false);
  }

  /** Checks the key of the default provider, then fetches its list afresh (a local server is
   *  detected afresh). A refused key leaves the list as it was. */
  async refresh(): Promise<void> {
    const provider = this.state().provider;
    if (!provider || this.state().busy) return;
    const current = this.loads.begin();
    this.set({ busy: true, keyFailure: null });
    try {
      if (LOCAL.has(provider.kind)) {
        await this.detect(provider, current, true);
        return;
      }
      try {
        await this.d.invoke("ai_ping_key", { libPath: this.d.libPath, provider, inlineKey: null });
      } catch (error) {
        if (current()) this.set({ keyFailure: failureText(error, this.d.t) });
        return;
      }
      await this.fetch(provider, current, true);
    } finally {
      if (current()) this.set({ busy: false });
    }
  }

  private async fetch(provider: Provider, current: () => boolean, force: boolean): Promise<void> {
    try {
      const reply = await this.d.invoke("ai_list_models", { libPath: this.d.libPath, provider, force });
      if (!current()) return;
      this.set({ reply, models: reply.models.map((m) => m.id) });
    } catch (error) {
      // The command answers failures inside its reply; a failed call is told the same way.
      if (current()) this.set({ keyFailure: failureText(error, this.d.t) });
    }
  }

  private async detect(provider: Provider, current: () => boolean, force: boolean): Promise<void> {
    const s = this.settings;
    const endpoint = (provider.kind === "ollama" ? s?.ollama_endpoint : s?.lmstudio_endpoint) || null;
    try {
      const probe = provider.kind === "ollama" ? await this.d.invoke("ai_detect_ollama", { endpoint, force }) : await this.d.invoke("ai_detect_lmstudio", { endpoint, force });
      if (current()) this.set({ models: probe.models.map((m) => m.name), detectedAt: Math.floor(this.d.now?.() ?? Date.now() / 1000) });
    } catch (error) {
      if (current()) this.set({ keyFailure: failureText(error, this.d.t) });
    }
  }
}
