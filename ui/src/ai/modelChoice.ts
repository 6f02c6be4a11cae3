// Which AI provider and model an action uses: the library's AI settings (consent, default
// provider, selected model), a custom provider's own model, a detected local model, or the
// catalogue's first recommended model. The back end's call path then calls exactly this pair.
//
//   const choice = await currentAiChoice(libPath);   // null when AI is switched off
//   if (choice) await invokeCommand("ai_invoke", { libPath, request: { ...choice, prompt, purpose } });
import type { LocalModelProbe, Provider } from "../ipc/generated/commands";
import { invokeCommand } from "../ipc/invoke";

/** A provider as the back end reads it: {"kind": …}, with the name for a custom provider. */
export type { Provider };

export type ProviderKind = Provider["kind"];

export interface AiChoice {
  provider: Provider;
  model: string;
}

export interface CatalogueEntry {
  kind: Exclude<ProviderKind, "custom">;
  label: string;
  region: string;
  models: readonly string[];
}

export const PROVIDER_CATALOGUE: readonly CatalogueEntry[] = [
  { kind: "open_ai", label: "OpenAI", region: "US", models: ["gpt-5.6-sol", "gpt-5.6-luna"] },
  { kind: "anthropic", label: "Anthropic", region: "US", models: ["claude-sonnet-5", "claude-haiku-4-5"] },
  { kind: "gemini", label: "Google Gemini", region: "US", models: ["gemini-3.1-pro", "gemini-3.6-flash"] },
  { kind: "deep_seek", label: "DeepSeek", region: "国内", models: ["deepseek-v4-pro", "deepseek-flash"] },
  { kind: "qwen", label: "通义千问", region: "国内", models: ["qwen3.7-max", "qwen3.7-flash"] },
  { kind: "zhipu", label: "智谱 GLM", region: "国内", models: ["glm-5.2", "glm-4.7-flash"] },
  { kind: "kimi_cn", label: "Kimi 国内版", region: "国内", models: ["kimi-k3"] },
  { kind: "kimi_intl", label: "Kimi 国际版", region: "国际", models: ["kimi-k3"] },
  { kind: "mi_lm", label: "小米 MiMo", region: "国内", models: ["mimo-v2.5-pro", "mimo-v2.5"] },
  { kind: "ollama", label: "Ollama 本地", region: "本机 / 局域网", models: [] },
  { kind: "lm_studio", label: "LM Studio 本地", region: "本机 / 局域网", models: [] },
];

const IDENTS: Record<Exclude<ProviderKind, "custom">, string> = {
  open_ai: "openai",
  anthropic: "anthropic",
  gemini: "gemini",
  deep_seek: "deepseek",
  qwen: "qwen",
  zhipu: "zhipu",
  kimi_cn: "kimi_cn",
  kimi_intl: "kimi_intl",
  mi_lm: "milm",
  ollama: "ollama",
  lm_studio: "lm_studio",
};

/** The custom provider's slug: lower case, a–z 0–9 "-" "_" kept, white space to "-". */
export function customSlug(name: string): string {
  let out = "";
  for (const ch of name.toLowerCase()) {
    if (/^[a-z0-9_-]$/.test(ch)) out += ch;
    else if (" \t\n\r\f\v".includes(ch)) out += "-";
  }
  return out === "" ? "unnamed" : out;
}

/** The identifier that matches custom configurations and catalogue rows. */
export function providerIdentifier(provider: Provider): string {
  if (provider.kind === "custom") return `custom:${customSlug(provider.name ?? "")}`;
  return IDENTS[provider.kind];
}

/** The provider's name for the teacher: the catalogue's label, or a custom provider's own name. */
export function providerLabel(provider: Provider): string {
  if (provider.kind === "custom") return provider.name?.trim() || providerIdentifier(provider);
  return PROVIDER_CATALOGUE.find((e) => e.kind === provider.kind)?.label ?? providerIdentifier(provider);
}

/** A failure of the choice, shown to the user as it is. */
export class AiChoiceError extends Error {}

const OLLAMA_DEFAULT = "http://127.0.0.1:11434";
const LMSTUDIO_DEFAULT = "http://127.0.0.1:1234";

function ollamaModel(probe: LocalModelProbe, endpoint: string): string {
  if (!probe.available) {
    throw new AiChoiceError(
      `Ollama 不可用：Ollama 服务不可达（${probe.endpoint || endpoint}），请检查 Ollama 是否运行 / endpoint 配置`,
    );
  }
  const pick =
    probe.models.find((m) => m.warn_level === "none") ??
    probe.models.find((m) => m.warn_level === "yellow") ??
    probe.models[0];
  if (!pick) {
    throw new AiChoiceError("Ollama 不可用：Ollama 服务已连接，但没有可用模型，请先在命令行执行 ollama pull <模型名> 拉取一个模型");
  }
  return pick.name;
}

// Where the token is entered: the LM Studio section of the settings dialog's AI tab, by the
// names the dialog shows.
const LMSTUDIO_SETTINGS = "「设置 → AI 集成 → LM Studio（本地）」";

function lmStudioModel(probe: LocalModelProbe, endpoint: string): string {
  const reason = (() => {
    switch (probe.error_kind) {
      case "auth_required":
        return `本地 server 要求 API 令牌，请到${LMSTUDIO_SETTINGS}填写令牌后重试`;
      case "keychain_unavailable":
        return "无法从系统钥匙串读取已保存的 LM Studio Token，请解锁钥匙串后重试";
      case "endpoint_changed":
        return `已保存的令牌绑定的是另一个服务地址，须重新保存：请到${LMSTUDIO_SETTINGS}重新填写令牌`;
      default:
        return undefined;
    }
  })();
  if (reason) throw new AiChoiceError(`LM Studio 不可用：${reason}`);
  if (!probe.available) {
    throw new AiChoiceError(
      `LM Studio 不可用：LM Studio 服务不可达（${probe.endpoint || endpoint}），请检查本地 server 是否已启动 / endpoint 配置`,
    );
  }
  const first = probe.models[0];
  if (!first) throw new AiChoiceError("LM Studio 不可用：未检测到已加载的模型，请在 LM Studio 里加载模型并启动本地 server");
  return first.name;
}

/** The AI choice of a library; null when the user has not consented to AI. */
export async function currentAiChoice(libPath: string): Promise<AiChoice | null> {
  const view = await invokeCommand("ai_get_settings", { libPath });
  const settings = view?.settings;
  if (!settings?.consented) return null;
  const provider: Provider = settings.default_provider ?? { kind: "open_ai" };
  let model = settings.selected_model ?? "";
  if (provider.kind === "custom" && model.trim() === "") {
    const ident = providerIdentifier(provider);
    const list = await invokeCommand("ai_custom_list", { libPath });
    model = list.find((c) => c.ident === ident)?.model ?? "";
  }
  if (model.trim() !== "") return { provider, model };
  if (provider.kind === "ollama") {
    const endpoint = settings.ollama_endpoint?.trim() || OLLAMA_DEFAULT;
    const probe = await invokeCommand("ai_detect_ollama", { endpoint: settings.ollama_endpoint || null });
    return { provider, model: ollamaModel(probe, endpoint) };
  }
  if (provider.kind === "lm_studio") {
    const endpoint = settings.lmstudio_endpoint?.trim() || LMSTUDIO_DEFAULT;
    const probe = await invokeCommand("ai_detect_lmstudio", { endpoint: settings.lmstudio_endpoint || null });
    return { provider, model: lmStudioModel(probe, endpoint) };
  }
  const recommended = PROVIDER_CATALOGUE.find((e) => e.kind === provider.kind)?.models[0];
  if (!recommended) throw new AiChoiceError("默认 provider 没有可用的推荐模型，请到「设置 → AI」检查");
  return { provider, model: recommended };
}
