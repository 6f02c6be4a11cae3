import { describe, expect, it } from "vitest";
import type { AiSettings, ModelListReply } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { isStale, listStatus, modelOptions, ModelListController, spanText, statusLine } from "./modelList";

const NOW = 1_800_000_000;
const t = (k: string, v?: Record<string, unknown>) => (v ? `${k} ${JSON.stringify(v)}` : `«${k}»`);

function reply(patch: Partial<ModelListReply>): ModelListReply {
  return { models: [{ id: "m-1" }], fetched_at: NOW - 30, from_cache: false, ...patch };
}

const SETTINGS: AiSettings = {
  consented: true,
  default_provider: { kind: "mi_lm" },
  ollama_endpoint: "",
  lmstudio_endpoint: "",
  milm_endpoint: "http://127.0.0.1:9/v1",
  selected_model: null,
  fallback_models: [],
};

describe("the model list's line", () => {
  it.each([
    ["fetched a moment ago", reply({}), "«ai:defaultModel.updatedJustNow»", false],
    ["fetched five minutes ago", reply({ fetched_at: NOW - 300 }), `ai:defaultModel.updatedAgo {"time":"${spanText(300, "zh-CN")}"}`, false],
    ["served a day old (not renewed)", reply({ fetched_at: NOW - 86_400, from_cache: true }), `ai:defaultModel.updatedAgo {"time":"${spanText(86_400, "zh-CN")}"}`, true],
    ["a day but one second old", reply({ fetched_at: NOW - 86_399, from_cache: true }), `ai:defaultModel.updatedAgo {"time":"${spanText(86_399, "zh-CN")}"}`, false],
    ["refused key", reply({ models: [], error_kind: "invalid_key", error: "401" }), "«ai:defaultModel.keyInvalid»", false],
    [
      "offline, cached list",
      reply({ fetched_at: NOW - 90_000, from_cache: true, error_kind: "network", error: "连接失败" }),
      `«ai:defaultModel.updatedOffline» · ai:defaultModel.updatedAgo {"time":"${spanText(90_000, "zh-CN")}"}`,
      true,
    ],
    [
      "a failure that keeps the cached list",
      reply({ fetched_at: NOW - 7200, from_cache: true, error_kind: "endpoint_changed", error: "地址变了" }),
      `ai:defaultModel.fetchFailed {"error":"地址变了"} · ai:defaultModel.updatedAgo {"time":"${spanText(7200, "zh-CN")}"}`,
      false,
    ],
    ["offline, nothing cached", reply({ models: [], error_kind: "network", error: "连接失败" }), 'ai:defaultModel.fetchFailed {"error":"连接失败"}', false],
    ["an AI code in the text", reply({ models: [], error_kind: "rate_limited", error: "[E-EXT-AI-429] 慢一点" }), 'ai:defaultModel.fetchFailed {"error":"«ai:errorCode.E-EXT-AI-429»"}', false],
  ])("%s", (_name, r, line, stale) => {
    expect(listStatus(r, NOW, t, "zh-CN")).toBe(line);
    expect(isStale(r, NOW)).toBe(stale);
  });

  it("names spans in their largest unit", () => {
    expect(spanText(59, "zh-CN")).toBe(spanText(60, "zh-CN"));
    expect([spanText(7200, "en"), spanText(3 * 86_400, "en"), spanText(600, "en")]).toEqual(["2 hours", "3 days", "10 minutes"]);
  });

  it("offers the recommended models first and every listed one once", () => {
    expect(modelOptions({ kind: "mi_lm" }, ["mimo-v2.5", "x-1", "x-1", "x-2"])).toEqual([
      { id: "mimo-v2.5-pro", recommended: true },
      { id: "mimo-v2.5", recommended: true },
      { id: "x-1", recommended: false },
      { id: "x-2", recommended: false },
    ]);
    expect(modelOptions({ kind: "custom", name: "校内" }, ["a"])).toEqual([{ id: "a", recommended: false }]);
  });
});

describe("ModelListController", () => {
  function make(handlers: ConstructorParameters<typeof FakeBackend>[0]) {
    const back = new FakeBackend(handlers);
    return { back, c: new ModelListController({ invoke: back.invoke, libPath: "/lib", t }) };
  }

  it("asks a cloud provider without a key for nothing", async () => {
    const { back, c } = make({});
    await c.load({ ...SETTINGS, default_provider: { kind: "deep_seek" } }, false);
    expect(back.calls).toEqual([]);
    expect(c.state().reply).toBeNull();
  });

  it("loads the cached list, then a refresh checks the key before fetching afresh", async () => {
    const { back, c } = make({ ai_list_models: () => reply({ models: [{ id: "x-1" }] }), ai_ping_key: () => null });
    await c.load(SETTINGS, true);
    expect(c.state().models).toEqual(["x-1"]);
    await c.refresh();
    expect(back.calls.map(([name, args]) => [name, name === "ai_list_models" ? args.force : null])).toEqual([
      ["ai_list_models", false],
      ["ai_ping_key", null],
      ["ai_list_models", true],
    ]);
    expect(c.state().busy).toBe(false);
  });

  it.each([
    ["a refused key", { code: "E-EXT-AI-401", detail: "Unauthorized" }, "«ai:defaultModel.keyInvalid»"],
    ["a known code", { code: "E-EXT-AI-TIMEOUT", detail: "5 秒" }, 'ai:defaultModel.fetchFailed {"error":"«ai:errorCode.E-EXT-AI-TIMEOUT»"}'],
    ["an unknown failure", "小米 MiMo ping 需 lib_path", 'ai:defaultModel.fetchFailed {"error":"小米 MiMo ping 需 lib_path"}'],
  ])("a failed key check (%s) keeps the list and fetches nothing", async (_name, error, text) => {
    const { back, c } = make({
      ai_list_models: () => reply({}),
      ai_ping_key: () => {
        throw error;
      },
    });
    await c.load(SETTINGS, true);
    await c.refresh();
    expect(c.state().keyFailure).toBe(text);
    expect(c.state().models).toEqual(["m-1"]);
    expect(back.callsOf("ai_list_models")).toHaveLength(1);
  });

  it("offers a local server's detected models and says when they were detected", async () => {
    const back = new FakeBackend({ ai_detect_lmstudio: () => ({ available: true, endpoint: "e", models: [{ name: "local-7b", warn_level: "none" }] }) });
    const c = new ModelListController({ invoke: back.invoke, libPath: "/lib", t, now: () => NOW - 600 });
    await c.load({ ...SETTINGS, default_provider: { kind: "lm_studio" }, lmstudio_endpoint: "http://127.0.0.1:1" }, false);
    expect(c.state().models).toEqual(["local-7b"]);
    expect(back.callsOf("ai_detect_lmstudio")).toEqual([{ endpoint: "http://127.0.0.1:1", force: false }]);
    expect(statusLine(c.state(), NOW - 600, t, "zh-CN")).toBe("«ai:defaultModel.updatedJustNow»");
    expect(statusLine(c.state(), NOW, t, "zh-CN")).toBe(`ai:defaultModel.updatedAgo {"time":"${spanText(600, "zh-CN")}"}`);
  });
});
