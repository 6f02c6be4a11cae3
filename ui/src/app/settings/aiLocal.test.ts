import { describe, expect, it } from "vitest";
import type { AdminAiLogEntry, AiSettings, CustomProviderConfig, LocalModelProbe } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { AiLocalController, filterLogs, probeFailureOf } from "./aiLocal";

const ioError = (detail: string) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail, context: null });

const SETTINGS: AiSettings = {
  consented: true,
  default_provider: { kind: "deep_seek" },
  ollama_endpoint: "",
  lmstudio_endpoint: "http://127.0.0.1:1234",
  milm_endpoint: "",
  selected_model: "deepseek-chat",
  fallback_models: [],
};

function backend(opts: { updateFails?: boolean } = {}) {
  let custom: CustomProviderConfig[] = [];
  let stored = { ...SETTINGS };
  const detect = ({ endpoint }: { endpoint: string | null }): LocalModelProbe => ({ available: endpoint === "http://127.0.0.1:11500", endpoint: endpoint ?? "http://127.0.0.1:11434", models: [] });
  const back = new FakeBackend({
    ai_detect_ollama: detect,
    ai_detect_lmstudio: detect,
    ai_update_settings: (args) => {
      if (opts.updateFails) throw ioError("磁盘已满");
      stored = { ...stored, ollama_endpoint: args.ollamaEndpoint ?? "", lmstudio_endpoint: args.lmstudioEndpoint ?? "" };
      return stored;
    },
    ai_custom_list: () => custom.map((c) => ({ ...c })),
    ai_custom_upsert: ({ config: c }) => {
      if (!c.base_url.startsWith("http")) throw ioError("Custom provider baseURL 必须以 http:// 或 https:// 开头");
      custom = [...custom.filter((x) => x.name !== c.name), { ...c, ident: `custom:${c.name}` }];
      return custom[custom.length - 1];
    },
    ai_custom_delete: ({ ident }) => {
      custom = custom.filter((x) => x.ident !== ident);
      return null;
    },
    ai_admin_logs_query: () => {
      throw ioError("未登录");
    },
  });
  return { calls: back.calls, invoke: back.invoke };
}

function controller(b: ReturnType<typeof backend>) {
  const toasts: { level: string; text: string }[] = [];
  const c = new AiLocalController({
    invoke: b.invoke,
    libPath: "/lib",
    settings: { ...SETTINGS },
    toast: (x) => toasts.push(x),
    t: (k, v) => (v?.error ? `${k}|${String(v.error)}` : k),
  });
  return { c, toasts };
}

describe("AiLocalController", () => {
  it("probes both local servers at their stored endpoints, blank meaning the default", async () => {
    const b = backend();
    const { c } = controller(b);
    await c.load();
    const probes = b.calls.filter(([n]) => n.startsWith("ai_detect_"));
    expect(probes).toEqual([
      ["ai_detect_ollama", { endpoint: null, force: false }],
      ["ai_detect_lmstudio", { endpoint: "http://127.0.0.1:1234", force: false }],
    ]);
    expect(c.state().probes.ollama?.available).toBe(false);
  });

  it("a new endpoint is stored with the other settings kept, then probed afresh", async () => {
    const b = backend();
    const { c } = controller(b);
    await c.load();
    c.track({ ...SETTINGS, selected_model: "deepseek-reasoner" });
    const next = await c.saveEndpoint("ollama", " http://127.0.0.1:11500 ");
    expect(next?.ollama_endpoint).toBe("http://127.0.0.1:11500");
    const [update] = b.calls.filter(([n]) => n === "ai_update_settings");
    expect(update[1]).toEqual({
      libPath: "/lib",
      defaultProvider: { kind: "deep_seek" },
      ollamaEndpoint: "http://127.0.0.1:11500",
      lmstudioEndpoint: "http://127.0.0.1:1234",
      selectedModel: "deepseek-reasoner",
    });
    expect(b.calls[b.calls.length - 1]).toEqual(["ai_detect_ollama", { endpoint: "http://127.0.0.1:11500", force: true }]);
    expect(c.state().probes.ollama?.available).toBe(true);
  });

  it("an unchanged endpoint stores nothing; a refused one toasts and is not probed", async () => {
    const b = backend({ updateFails: true });
    const { c, toasts } = controller(b);
    await c.saveEndpoint("lmstudio", "http://127.0.0.1:1234");
    expect(b.calls).toEqual([]);
    expect(await c.saveEndpoint("lmstudio", "http://127.0.0.1:9999")).toBeNull();
    expect(toasts).toEqual([{ level: "error", text: "ai:toast.updateLmStudioEndpointFailed|磁盘已满" }]);
    expect(b.calls.map(([n]) => n)).toEqual(["ai_update_settings"]);
  });

  it("adds, replaces by name and deletes user-defined providers; a refusal keeps the list", async () => {
    const b = backend();
    const { c, toasts } = controller(b);
    expect(await c.saveCustom({ name: " 校内 ", base_url: "http://127.0.0.1:8000/v1", model: "qwen" })).toBe(true);
    expect(await c.saveCustom({ name: "校内", base_url: "http://127.0.0.1:8000/v1", model: "qwen2" })).toBe(true);
    expect(c.state().custom.map((x) => [x.ident, x.model])).toEqual([["custom:校内", "qwen2"]]);
    expect(b.calls.find(([n]) => n === "ai_custom_upsert")?.[1]).toEqual({
      libPath: "/lib",
      config: { name: "校内", ident: "", base_url: "http://127.0.0.1:8000/v1", model: "qwen", api_format: "openai_compatible" },
    });
    expect(await c.saveCustom({ name: "坏", base_url: "ftp://x", model: "m" })).toBe(false);
    expect(toasts[toasts.length - 1].text).toBe("ai:toast.saveFailed|Custom provider baseURL 必须以 http:// 或 https:// 开头");
    expect(c.state().custom).toHaveLength(1);
    await c.deleteCustom("custom:校内");
    expect(c.state().custom).toEqual([]);
  });

  it("a failed log query shows the back end's message and keeps no rows", async () => {
    const b = backend();
    const { c, toasts } = controller(b);
    await c.queryLogs();
    expect(toasts).toEqual([{ level: "error", text: "未登录" }]);
    expect(c.state().logs).toBeNull();
    expect(c.state().logsBusy).toBe(false);
  });
});

describe("filterLogs", () => {
  const row = (purpose: string, model: string) => ({ id: purpose + model, purpose, model }) as AdminAiLogEntry;
  const rows = [row("classify", "deepseek-chat"), row("solve", "Qwen-Max"), row("variant", "qwen-plus")];
  it.each([
    ["", ["classify", "solve", "variant"]],
    ["  ", ["classify", "solve", "variant"]],
    ["QWEN", ["solve", "variant"]],
    ["solve", ["solve"]],
    ["gpt", []],
  ])("filter %j keeps %j", (filter, want) => {
    expect(filterLogs(rows, filter).map((r) => r.purpose)).toEqual(want);
  });
});

describe("the LM Studio token", () => {
  function make(fail?: "ai_set_key" | "ai_clear_key") {
    const back = new FakeBackend({
      ai_set_key: () => {
        if (fail === "ai_set_key") throw ioError("钥匙串已锁定");
        return null;
      },
      ai_clear_key: () => {
        if (fail === "ai_clear_key") throw ioError("钥匙串已锁定");
        return null;
      },
      ai_detect_lmstudio: ({ endpoint }) => ({ available: true, endpoint: endpoint ?? "", models: [{ name: "local-7b", warn_level: "none" }] }),
    });
    const toasts: string[] = [];
    let reloads = 0;
    const c = new AiLocalController({ invoke: back.invoke, libPath: "/lib", settings: SETTINGS, toast: (x) => toasts.push(x.text), t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k), reload: async () => void reloads++ });
    return { back, c, toasts, reloads: () => reloads };
  }

  it("is stored trimmed as the lm_studio key, then the server is probed afresh", async () => {
    const h = make();
    await h.c.saveToken();
    expect(h.back.calls).toEqual([]);
    h.c.typeToken("  lm-secret \n");
    await h.c.saveToken();
    expect(h.back.names()).toEqual(["ai_set_key", "ai_detect_lmstudio"]);
    expect(h.back.callsOf("ai_set_key")).toEqual([{ provider: { kind: "lm_studio" }, key: "lm-secret" }]);
    expect(h.back.callsOf("ai_detect_lmstudio")).toEqual([{ endpoint: "http://127.0.0.1:1234", force: true }]);
    expect(h.c.state().token).toBe("");
    expect(h.c.state().probes.lmstudio?.models.map((m) => m.name)).toEqual(["local-7b"]);
    expect([h.toasts, h.reloads()]).toEqual([["ai:toast.lmStudioTokenSaved"], 1]);
  });

  it.each(["saveToken", "clearToken"] as const)(
    "forgets the probe made with the old token while %s probes afresh",
    async (action) => {
      const h = make();
      // The server refuses the first token; the next probe is still on its way when the page
      // learns that another token is stored (or none), so that refusal must not stand beside it.
      let seen: unknown = "not probed";
      h.back.on("ai_detect_lmstudio", () => {
        seen = h.c.state().probes.lmstudio;
        return { available: false, endpoint: "http://127.0.0.1:1234", models: [], error_kind: "auth_required" as const };
      });
      h.c.typeToken("lm-old");
      await h.c.saveToken();
      expect(h.c.state().probes.lmstudio?.error_kind).toBe("auth_required");
      h.c.typeToken("lm-new");
      await h.c[action]();
      expect(seen).toBeNull();
      expect(h.c.state().probes.lmstudio?.error_kind).toBe("auth_required");
    },
  );

  it.each([
    ["a refused save keeps what was typed", "ai_set_key" as const, "ai:toast.saveLmStudioTokenFailed"],
    ["a refused clear", "ai_clear_key" as const, "ai:toast.clearLmStudioTokenFailed"],
  ])("%s and probes nothing", async (_name, fail, key) => {
    const h = make(fail);
    h.c.typeToken("lm-secret");
    await (fail === "ai_set_key" ? h.c.saveToken() : h.c.clearToken());
    expect(h.back.callsOf("ai_detect_lmstudio")).toEqual([]);
    expect(h.toasts).toEqual([`${key} {"error":"钥匙串已锁定"}`]);
    expect(h.c.state().token).toBe("lm-secret");
  });

  it("is cleared, then the server is probed without it", async () => {
    const h = make();
    await h.c.clearToken();
    expect(h.back.names()).toEqual(["ai_clear_key", "ai_detect_lmstudio"]);
    expect(h.back.callsOf("ai_clear_key")).toEqual([{ provider: { kind: "lm_studio" } }]);
    expect(h.toasts).toEqual(["ai:toast.lmStudioTokenCleared"]);
  });
});

describe("a model-list probe's failure", () => {
  it.each([
    ["http status: 501", { kind: "status", status: "501" }],
    ["HTTP status 404", { kind: "status", status: "404" }],
    ["Failed to connect to 127.0.0.1 port 11434 after 0 ms: Couldn't connect to server", { kind: "refused" }],
    ["Connection refused", { kind: "refused" }],
    ["Operation timed out after 3001 milliseconds with 0 bytes received", { kind: "timeout" }],
    ["Failed to connect to 10.1.1.1 port 80 after 3000 ms: Connection timed out", { kind: "timeout" }],
    ["Could not resolve host: lm.invalid", { kind: "host" }],
    ["Empty reply from server", { kind: "noAnswer" }],
  ])("reads %s", (error, failure) => {
    expect(probeFailureOf(error)).toEqual(failure);
  });
});
