import { afterEach, describe, expect, it } from "vitest";
import { setShell } from "../ipc/shell";
import { FakeShell } from "../ipc/testing/fakeShell";
import { currentAiChoice, customSlug, providerIdentifier, providerLabel, type Provider } from "./modelChoice";

afterEach(() => setShell(undefined));

interface Fixture {
  name: string;
  settings: Record<string, unknown>;
  custom?: { ident: string; model: string }[];
  ollama?: unknown;
  lmstudio?: unknown;
  want: { provider: Provider; model: string } | null | string;
}

const probe = (models: { name: string; warn_level: string }[], available = true) => ({
  available,
  endpoint: "http://127.0.0.1:11434",
  models,
  error: null,
});

const FIXTURES: Fixture[] = [
  { name: "no consent", settings: { consented: false, default_provider: { kind: "deep_seek" } }, want: null },
  {
    name: "a provider without a selected model takes the catalogue's first",
    settings: { consented: true, default_provider: { kind: "deep_seek" }, selected_model: null },
    want: { provider: { kind: "deep_seek" }, model: "deepseek-v4-pro" },
  },
  {
    // The back end's settings default to OpenAI; a reply without the provider reads the same.
    name: "settings without a default provider take OpenAI and its first model",
    settings: { consented: true, selected_model: null },
    want: { provider: { kind: "open_ai" }, model: "gpt-5.6-sol" },
  },
  {
    name: "settings without a default provider keep a selected model",
    settings: { consented: true, selected_model: "gpt-x" },
    want: { provider: { kind: "open_ai" }, model: "gpt-x" },
  },
  {
    name: "a selected model is used unchanged",
    settings: { consented: true, default_provider: { kind: "zhipu" }, selected_model: "glm-x" },
    want: { provider: { kind: "zhipu" }, model: "glm-x" },
  },
  {
    name: "a blank selected model counts as none",
    settings: { consented: true, default_provider: { kind: "kimi_cn" }, selected_model: "  " },
    want: { provider: { kind: "kimi_cn" }, model: "kimi-k3" },
  },
  {
    name: "Ollama takes the model of warn level none even when listed second",
    settings: { consented: true, default_provider: { kind: "ollama" }, ollama_endpoint: "" },
    ollama: probe([
      { name: "small:3b", warn_level: "yellow" },
      { name: "big:14b", warn_level: "none" },
    ]),
    want: { provider: { kind: "ollama" }, model: "big:14b" },
  },
  {
    name: "Ollama without a none model takes the yellow one",
    settings: { consented: true, default_provider: { kind: "ollama" } },
    ollama: probe([
      { name: "tiny:1b", warn_level: "red" },
      { name: "mid:8b", warn_level: "yellow" },
    ]),
    want: { provider: { kind: "ollama" }, model: "mid:8b" },
  },
  {
    name: "Ollama unreachable",
    settings: { consented: true, default_provider: { kind: "ollama" }, ollama_endpoint: "http://127.0.0.1:9" },
    ollama: { available: false, endpoint: "http://127.0.0.1:9", models: [], error: "refused" },
    want: "Ollama 不可用：Ollama 服务不可达（http://127.0.0.1:9），请检查 Ollama 是否运行 / endpoint 配置",
  },
  {
    name: "LM Studio without a loaded model",
    settings: { consented: true, default_provider: { kind: "lm_studio" } },
    lmstudio: { available: true, endpoint: "http://127.0.0.1:1234", models: [], error: null },
    want: "LM Studio 不可用：未检测到已加载的模型，请在 LM Studio 里加载模型并启动本地 server",
  },
  {
    name: "LM Studio asking for a token",
    settings: { consented: true, default_provider: { kind: "lm_studio" } },
    lmstudio: { available: false, endpoint: "http://127.0.0.1:1234", models: [], error: "401", error_kind: "auth_required" },
    want: "LM Studio 不可用：本地 server 要求 API 令牌，请到「设置 → AI 集成 → LM Studio（本地）」填写令牌后重试",
  },
  {
    name: "LM Studio whose saved token was bound to another address",
    settings: { consented: true, default_provider: { kind: "lm_studio" } },
    lmstudio: { available: false, endpoint: "http://127.0.0.1:1234", models: [], error: "bound", error_kind: "endpoint_changed" },
    want: "LM Studio 不可用：已保存的令牌绑定的是另一个服务地址，须重新保存：请到「设置 → AI 集成 → LM Studio（本地）」重新填写令牌",
  },
  {
    name: "a custom provider without a selected model takes its configuration's model",
    settings: { consented: true, default_provider: { kind: "custom", name: "My LLM 2" }, selected_model: null },
    custom: [
      { ident: "custom:other", model: "nope" },
      { ident: "custom:my-llm-2", model: "m-1" },
    ],
    want: { provider: { kind: "custom", name: "My LLM 2" }, model: "m-1" },
  },
  {
    name: "a custom provider whose configuration is gone has no model to offer",
    settings: { consented: true, default_provider: { kind: "custom", name: "Gone" }, selected_model: null },
    custom: [],
    want: "默认 provider 没有可用的推荐模型，请到「设置 → AI」检查",
  },
];

describe("the AI choice", () => {
  it.each(FIXTURES)("$name", async (f) => {
    const shell = new FakeShell()
      .onRaw("ai_get_settings", () => ({ settings: f.settings }))
      .onRaw("ai_custom_list", () => f.custom ?? [])
      .onRaw("ai_detect_ollama", () => f.ollama)
      .onRaw("ai_detect_lmstudio", () => f.lmstudio);
    setShell(shell);
    const got = currentAiChoice("/lib");
    if (typeof f.want === "string") await expect(got).rejects.toThrow(f.want);
    else expect(await got).toEqual(f.want);
    // Local servers are only asked about when their kind is the default and no model is set.
    const kind = (f.settings.default_provider as Provider | undefined)?.kind;
    expect(shell.callsOf("ai_detect_ollama").length).toBe(kind === "ollama" && f.settings.consented ? 1 : 0);
  });

  it("probes Ollama at the configured endpoint", async () => {
    const shell = new FakeShell()
      .onRaw("ai_get_settings", () => ({
        settings: { consented: true, default_provider: { kind: "ollama" }, ollama_endpoint: "http://10.0.0.2:11434" },
      }))
      .onRaw("ai_detect_ollama", () => probe([{ name: "a", warn_level: "none" }]));
    setShell(shell);
    await currentAiChoice("/lib");
    expect(shell.callsOf("ai_detect_ollama")[0].args).toEqual({ endpoint: "http://10.0.0.2:11434", force: false });
  });
});

describe("provider identifiers", () => {
  it.each([
    [{ kind: "open_ai" }, "openai"],
    [{ kind: "deep_seek" }, "deepseek"],
    [{ kind: "mi_lm" }, "milm"],
    [{ kind: "lm_studio" }, "lm_studio"],
    [{ kind: "custom", name: "My LLM 2" }, "custom:my-llm-2"],
    [{ kind: "custom", name: "A\tB\nC_d-é!" }, "custom:a-b-c_d-"],
    [{ kind: "custom", name: "数学模型" }, "custom:unnamed"],
  ] as [Provider, string][])("%j is %s", (p, want) => {
    expect(providerIdentifier(p)).toBe(want);
  });
  it("keeps nothing but the allowed characters", () => expect(customSlug("  ")).toBe("--"));
});

describe("the provider's name for the teacher", () => {
  it.each<[Provider, string]>([
    [{ kind: "lm_studio" }, "LM Studio 本地"],
    [{ kind: "deep_seek" }, "DeepSeek"],
    [{ kind: "mi_lm" }, "小米 MiMo"],
    [{ kind: "custom", name: "学校 LLM" }, "学校 LLM"],
    [{ kind: "custom", name: "  " }, "custom:--"],
  ])("%j is %j", (provider, want) => {
    expect(providerLabel(provider)).toBe(want);
  });
});
