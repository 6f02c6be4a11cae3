import { describe, expect, it } from "vitest";
import type { AiSettings } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { AiSettingsController } from "./aiSettings";

const SETTINGS: AiSettings = {
  consented: true,
  default_provider: { kind: "deep_seek" },
  ollama_endpoint: "",
  lmstudio_endpoint: "http://127.0.0.1:1234",
  milm_endpoint: "",
  selected_model: "deepseek-chat",
  fallback_models: [],
};

function make() {
  let stored = { ...SETTINGS };
  const back = new FakeBackend({
    ai_get_settings: () => ({ settings: { ...stored }, keys_present: {}, key_counts: {}, key_errors: {} }),
    ai_update_settings: (a) => (stored = { ...stored, default_provider: a.defaultProvider ?? stored.default_provider, selected_model: a.selectedModel }),
  });
  const toasts: string[] = [];
  const c = new AiSettingsController({ invoke: back.invoke, libPath: "/lib", toast: (x) => toasts.push(x.text), t: (k) => k });
  return { c, back, toasts };
}

describe("AiSettingsController", () => {
  it.each([
    ["a changed model, trimmed", "  deepseek-reasoner ", "deepseek-reasoner"],
    ["a blank field: automatic", "   ", null],
    ["the stored model again", " deepseek-chat ", undefined],
  ])("stores %s when the field is left", async (_name, typed, sent) => {
    const h = make();
    await h.c.load();
    expect(h.c.state().model).toBe("deepseek-chat");
    h.c.editModel(typed);
    await h.c.commitModel();
    const updates = h.back.callsOf("ai_update_settings");
    if (sent === undefined) {
      expect(updates).toEqual([]);
      return;
    }
    // The provider stays; an empty endpoint is sent as none.
    expect(updates).toEqual([{ libPath: "/lib", defaultProvider: { kind: "deep_seek" }, ollamaEndpoint: null, lmstudioEndpoint: "http://127.0.0.1:1234", selectedModel: sent }]);
    expect(h.c.state().model).toBe(sent ?? "");
  });

  it("a provider from the catalogue becomes the default with the automatic model; an unknown identifier changes nothing", async () => {
    const h = make();
    await h.c.load();
    await h.c.chooseProvider("not-in-the-catalogue");
    expect(h.back.callsOf("ai_update_settings")).toEqual([]);
    await h.c.chooseProvider("openai");
    expect(h.back.callsOf("ai_update_settings").map((a) => [a.defaultProvider, a.selectedModel])).toEqual([[{ kind: "open_ai" }, null]]);
    expect(h.c.state().view?.settings.default_provider).toEqual({ kind: "open_ai" });
  });

  it("a reload after a section changed the settings keeps the model being typed", async () => {
    const h = make();
    await h.c.load();
    h.c.editModel("half-typ");
    await h.c.reload();
    expect(h.c.state().model).toBe("half-typ");
  });
});

describe("MiMo's address", () => {
  it.each([
    ["a new address, trimmed, keeping the other settings", " http://127.0.0.1:8/v1 ", [{ milmEndpoint: "http://127.0.0.1:8/v1", defaultProvider: { kind: "deep_seek" }, selectedModel: "deepseek-chat", lmstudioEndpoint: "http://127.0.0.1:1234" }], ["ai:milmEndpoint.saved"]],
    ["the stored one again", "", [], []],
  ])("%s", async (_name, typed, sent, toasts) => {
    let stored = { ...SETTINGS };
    const back = new FakeBackend({
      ai_get_settings: () => ({ settings: { ...stored }, keys_present: {}, key_counts: {}, key_errors: {} }),
      ai_update_settings: (a) => (stored = { ...stored, milm_endpoint: a.milmEndpoint ?? stored.milm_endpoint }),
    });
    const shown: string[] = [];
    const c = new AiSettingsController({ invoke: back.invoke, libPath: "/lib", toast: (x) => shown.push(x.text), t: (k) => k });
    await c.load();
    await c.saveMilmEndpoint(typed);
    expect(back.callsOf("ai_update_settings")).toEqual(sent.map((s) => expect.objectContaining(s)));
    expect(shown).toEqual(toasts);
    expect(c.state().view?.settings.milm_endpoint).toBe(typed.trim());
  });
});
