import { describe, expect, it } from "vitest";
import type { OcrCustomProviderConfig, OcrProvider, OcrProviderPreset } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { OcrController, presetConfigured, presetNoteKey, sameOcrProvider } from "./ocr";

const preset = (provider: OcrProvider, ident: string, needs_api_key = true): OcrProviderPreset => ({
  provider, ident, label: ident, region: "国内", execution: "cloud", api_format: "mineru_compatible", needs_api_key,
  is_default: false, supports_math: true, supports_tables: true, cost_hint: "", note: "",
});
const MINERU = preset({ kind: "mineru_saas" }, "mineru");
const MATHPIX = preset({ kind: "mathpix" }, "mathpix");
const LOCAL = preset({ kind: "custom", name: "本地" }, "custom:local", false);

describe("sameOcrProvider", () => {
  it.each([
    [{ kind: "mineru_saas" }, { kind: "mineru_saas" }, true],
    [{ kind: "mineru_saas" }, { kind: "mathpix" }, false],
    [{ kind: "custom", name: "甲" }, { kind: "custom", name: "甲" }, true],
    [{ kind: "custom", name: "甲" }, { kind: "custom", name: "乙" }, false],
    [null, { kind: "mathpix" }, false],
  ] as [OcrProvider | null, OcrProvider, boolean][])("%j is %j: %s", (a, b, want) => {
    expect(sameOcrProvider(a, b)).toBe(want);
  });
});

describe("presetConfigured", () => {
  const CLOUD_FREE = preset({ kind: "mathpix" }, "free", false);
  it.each([
    ["a keyed preset with its key", MATHPIX, { mathpix: true }, true],
    ["a keyed preset without its key", MINERU, { mathpix: true }, false],
    ["a preset that needs no key", CLOUD_FREE, {}, true],
    // The custom preset needs no key, yet names no service: nothing is configured by it.
    ["the custom preset", LOCAL, {}, false],
    ["the custom preset with a stray key", LOCAL, { "custom:local": true }, false],
  ] as const)("%s: %s", (_, p, keys, want) => {
    expect(presetConfigured(p, keys)).toBe(want);
  });

  it("gives the custom preset the catalogue's note and keeps the others' own", () => {
    expect(presetNoteKey(LOCAL)).toBe("settings:ocr.panel.customHint");
    expect(presetNoteKey(MINERU)).toBeNull();
  });
});

describe("OcrController", () => {
  function make() {
    const keys = new Set<string>(["mathpix"]);
    const back = new FakeBackend({
      ocr_list_presets: () => [MINERU, MATHPIX, LOCAL],
      ocr_settings_get: () => ({ active_provider: null }),
      ocr_custom_list: () => [],
      ocr_key_get_masked: ({ provider }) => (provider.kind === "mathpix" ? Promise.reject("钥匙串不可用") : keys.has(provider.kind)),
      ocr_key_set: ({ provider }) => (keys.add(provider.kind), null),
    });
    const c = new OcrController({ invoke: back.invoke, libPath: "/lib", toast: () => undefined, t: (k) => k });
    return { c, back };
  }

  it("asks the keys of the presets that need one; a key that cannot be asked counts as none", async () => {
    const h = make();
    await h.c.load();
    expect(h.c.state().keys).toEqual({ mineru: false, mathpix: false });
    expect(h.back.callsOf("ocr_key_get_masked").map((a) => a.provider.kind)).toEqual(["mineru_saas", "mathpix"]);
  });

  it("stores the trimmed key, empties the field and asks the keys again; a blank field stores nothing", async () => {
    const h = make();
    await h.c.load();
    h.c.type("mineru", "   ");
    await h.c.saveKey(MINERU);
    expect(h.back.callsOf("ocr_key_set")).toEqual([]);
    h.c.type("mineru", "  sk-1 ");
    await h.c.saveKey(MINERU);
    expect(h.back.callsOf("ocr_key_set")).toEqual([{ provider: { kind: "mineru_saas" }, key: "sk-1" }]);
    expect(h.c.state()).toMatchObject({ typed: { mineru: "" }, keys: { mineru: true } });
  });
});

describe("OcrController: the user's own services", () => {
  // The back end's rules as far as these tests need them: the name trimmed and required, the
  // address without its trailing "/", an entry of the same identifier replaced in place.
  function make(initial: OcrCustomProviderConfig[] = []) {
    const list = [...initial];
    const keys = new Set<string>();
    const toasts: { level: string; text: string }[] = [];
    const identOf = (name: string) => `custom:${name.trim().toLowerCase()}`;
    const back = new FakeBackend({
      ocr_list_presets: () => [MINERU, MATHPIX],
      ocr_settings_get: () => ({ active_provider: { kind: "custom", name: "本机" } }),
      ocr_custom_list: () => list.map((c) => ({ ...c })),
      ocr_custom_upsert: ({ config }) => {
        const name = config.name.trim();
        if (!name) throw { code: "E-CMD-IO", detail: "OCR custom provider name 不能为空" };
        const saved = { name, ident: identOf(name), base_url: config.base_url.trim().replace(/\/+$/, ""), api_format: config.api_format };
        const at = list.findIndex((c) => c.ident === saved.ident);
        if (at >= 0) list[at] = saved;
        else list.push(saved);
        return saved;
      },
      ocr_custom_delete: ({ ident }) => {
        const at = list.findIndex((c) => c.ident === ident);
        if (at < 0) throw { code: "E-CMD-IO", detail: `未找到 ident=${ident} 的 OCR custom provider` };
        list.splice(at, 1);
        keys.delete(ident);
        return null;
      },
      ocr_key_get_masked: ({ provider }) => keys.has(provider.kind === "custom" ? identOf(provider.name) : provider.kind),
      ocr_key_set: ({ provider }) => (keys.add(provider.kind === "custom" ? identOf(provider.name) : provider.kind), null),
    });
    const c = new OcrController({ invoke: back.invoke, libPath: "/lib", toast: (t) => void toasts.push(t), t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k) });
    return { c, back, list, keys, toasts };
  }
  const HOST: OcrCustomProviderConfig = { name: "本机", ident: "custom:本机", base_url: "http://127.0.0.1:8000", api_format: "mineru_compatible" };

  it("reads the services with the presets and asks each one's key under its own name", async () => {
    const h = make([HOST]);
    h.keys.add("custom:本机");
    await h.c.load();
    expect(h.c.state()).toMatchObject({ custom: [HOST], active: { kind: "custom", name: "本机" }, keys: { mineru: false, mathpix: false, "custom:本机": true } });
    expect(h.back.callsOf("ocr_key_get_masked").map((a) => a.provider)).toContainEqual({ kind: "custom", name: "本机" });
  });

  it("adds a service with its key, then shows the list and keys as the back end has them", async () => {
    const h = make();
    await h.c.load();
    h.c.startAdd();
    h.c.editForm({ name: " 自建 ", baseUrl: "http://10.0.0.5:8000/", format: "mathpix", key: " k-1 " });
    await h.c.saveForm();
    expect(h.back.callsOf("ocr_custom_upsert")).toEqual([
      { libPath: "/lib", config: { name: " 自建 ", ident: "", base_url: "http://10.0.0.5:8000/", api_format: "mathpix" } },
    ]);
    expect(h.back.callsOf("ocr_key_set")).toEqual([{ provider: { kind: "custom", name: "自建" }, key: "k-1" }]);
    expect(h.c.state()).toMatchObject({
      form: null,
      busy: false,
      custom: [{ name: "自建", ident: "custom:自建", base_url: "http://10.0.0.5:8000", api_format: "mathpix" }],
      keys: { "custom:自建": true },
    });
    expect(h.toasts).toEqual([{ level: "success", text: "settings:ocr.panel.saveSuccess" }]);
  });

  it("keeps the form as typed when the back end refuses it, and stores no key", async () => {
    const h = make();
    await h.c.load();
    h.c.startAdd();
    h.c.editForm({ name: "  ", baseUrl: "http://127.0.0.1:1", key: "k" });
    await h.c.saveForm();
    expect(h.c.state().form).toEqual({ ident: null, name: "  ", baseUrl: "http://127.0.0.1:1", format: "mineru_compatible", key: "k" });
    expect(h.c.state().busy).toBe(false);
    expect(h.back.callsOf("ocr_key_set")).toEqual([]);
    expect(h.toasts).toEqual([{ level: "error", text: 'settings:ocr.panel.saveFailed {"error":"OCR custom provider name 不能为空"}' }]);
  });

  it("changes a service's address and protocol in place, its name kept", async () => {
    const other = { ...HOST, name: "其他", ident: "custom:其他" };
    const h = make([HOST, other]);
    await h.c.load();
    h.c.startEdit(HOST);
    expect(h.c.state().form).toEqual({ ident: "custom:本机", name: "本机", baseUrl: "http://127.0.0.1:8000", format: "mineru_compatible", key: "" });
    h.c.editForm({ name: "改名", baseUrl: "http://127.0.0.1:9000", format: "mathpix" });
    await h.c.saveForm();
    expect(h.back.callsOf("ocr_custom_upsert")[0]!.config).toEqual({ name: "本机", ident: "custom:本机", base_url: "http://127.0.0.1:9000", api_format: "mathpix" });
    expect(h.c.state().custom).toEqual([{ ...HOST, base_url: "http://127.0.0.1:9000", api_format: "mathpix" }, other]);
  });

  it("deletes a service, closing its open form; a refused deletion leaves the list", async () => {
    const h = make([HOST]);
    await h.c.load();
    h.c.startEdit(HOST);
    h.c.askDelete(HOST);
    await h.c.deleteCustom();
    expect(h.back.callsOf("ocr_custom_delete")).toEqual([{ libPath: "/lib", ident: "custom:本机" }]);
    expect(h.c.state()).toMatchObject({ custom: [], form: null, busy: false, confirmDelete: null });
    expect(h.toasts.pop()).toEqual({ level: "success", text: "settings:ocr.panel.deleteSuccess" });
    h.c.askDelete(HOST);
    await h.c.deleteCustom();
    expect(h.toasts.pop()).toEqual({ level: "error", text: 'settings:ocr.panel.deleteFailed {"error":"未找到 ident=custom:本机 的 OCR custom provider"}' });
    expect(h.c.state().custom).toEqual([]);
  });

  it("deletes only after the user's yes: cancelling asks nothing", async () => {
    const h = make([HOST]);
    await h.c.load();
    await h.c.deleteCustom();
    h.c.askDelete(HOST);
    expect(h.c.state().confirmDelete).toEqual(HOST);
    h.c.cancelDelete();
    await h.c.deleteCustom();
    expect(h.back.callsOf("ocr_custom_delete")).toEqual([]);
    expect(h.c.state()).toMatchObject({ custom: [HOST], confirmDelete: null });
  });

  it.each([
    ["the active service gives way to the default preset", HOST, { kind: "mineru_saas" }, 'settings:ocr.panel.removedProviderFallback {"name":"MinerU SaaS"}'],
    ["another service leaves the active one", { ...HOST, name: "其他", ident: "custom:其他" }, { kind: "custom", name: "本机" }, "settings:ocr.panel.deleteSuccess"],
  ] as [string, OcrCustomProviderConfig, OcrProvider, string][])("deleting %s", async (_name, gone, active, toast) => {
    const h = make([HOST, { ...HOST, name: "其他", ident: "custom:其他" }]);
    let stored: OcrProvider | null = { kind: "custom", name: "本机" };
    h.back.on("ocr_list_presets", () => [{ ...MINERU, label: "MinerU SaaS", is_default: true }, MATHPIX]);
    h.back.on("ocr_settings_get", () => ({ active_provider: stored }));
    h.back.on("ocr_settings_set_active_provider", ({ provider }) => ({ active_provider: (stored = provider) }));
    await h.c.load();
    expect(h.c.isActive(HOST)).toBe(true);
    h.c.askDelete(gone);
    await h.c.deleteCustom();
    expect(h.c.state().active).toEqual(active);
    expect(stored).toEqual(active);
    expect(h.toasts.pop()).toEqual({ level: "success", text: toast });
  });

  it("presets that cannot be read make the tab unavailable until a later read succeeds", async () => {
    const h = make();
    h.back.on("ocr_list_presets", () => {
      throw { code: "E-CMD-IO", detail: "down" };
    });
    await h.c.load();
    expect(h.c.state()).toMatchObject({ presets: null, unavailable: true });
    h.back.on("ocr_list_presets", () => [MINERU]);
    await h.c.load();
    expect(h.c.state()).toMatchObject({ presets: [MINERU], unavailable: false });
  });

  it("an unreadable list of services says so and leaves the presets usable", async () => {
    const h = make();
    h.back.on("ocr_custom_list", () => {
      throw { code: "E-CMD-IO", detail: "解析 OCR custom provider 失败：x" };
    });
    await h.c.load();
    expect(h.c.state()).toMatchObject({ presets: [MINERU, MATHPIX], custom: [], keys: { mineru: false, mathpix: false } });
    expect(h.toasts).toEqual([{ level: "error", text: 'settings:ocr.panel.loadFailed {"error":"解析 OCR custom provider 失败：x"}' }]);
  });
});
