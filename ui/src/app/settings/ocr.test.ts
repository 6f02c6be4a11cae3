import { describe, expect, it } from "vitest";
import type { OcrProvider, OcrProviderPreset } from "../../ipc/generated/commands";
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
