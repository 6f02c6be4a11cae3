// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createCatalogue } from "../i18n/catalogue";
import { LanguageProvider, readPreference, resolveLanguage, useLanguage } from "./language";
import { memoryStore, mount } from "../shared/testing";

describe("readPreference", () => {
  it.each([
    [{}, "zh-CN"],
    [{ "kv-locale": '"en"' }, "en"],
    [{ "kv-locale": '"zh-CN"' }, "zh-CN"],
    [{ "kv-locale": '"system"' }, "system"],
    [{ "kv-locale": '"fr"' }, "system"],
    [{ "kv-locale": "fr" }, "system"],
    [{ "kv-locale": "42" }, "system"],
    [{ "kv-locale": "en" }, "en"],
  ])("%j gives %s", (initial, expected) => {
    expect(readPreference(memoryStore(initial as Record<string, string>))).toBe(expected);
  });
});

describe("resolveLanguage", () => {
  it.each([
    ["system", ["zh-TW", "en"], "zh-CN"],
    ["system", ["ZH"], "zh-CN"],
    ["system", ["de-DE", "zh-CN"], "en"],
    ["system", [], "en"],
    ["en", ["zh-CN"], "en"],
    ["zh-CN", ["de-DE"], "zh-CN"],
  ] as const)("%s with %j is %s", (pref, langs, expected) => {
    expect(resolveLanguage(pref, langs)).toBe(expected);
  });
});

function setBrowserLanguages(langs: string[]) {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(langs);
}

function Probe() {
  const { preference, resolved } = useLanguage();
  return <span id="probe">{`${preference}|${resolved}`}</span>;
}

afterEach(() => vi.restoreAllMocks());

describe("LanguageProvider", () => {
  it.each([
    [["zh-TW"], "zh-CN", "题目"],
    [["de-DE"], "en", "Question"],
  ])("a stored \"fr\" follows the browser's %j", async (langs, lang, text) => {
    setBrowserLanguages(langs);
    const i18n = await createCatalogue("zh-CN", true);
    const store = memoryStore({ "kv-locale": '"fr"' });
    const m = await mount(
      <LanguageProvider i18n={i18n} store={store}>
        <Probe />
      </LanguageProvider>,
    );
    expect(m.container.textContent).toBe(`system|${lang}`);
    expect(i18n.language).toBe(lang);
    expect(document.documentElement.lang).toBe(lang);
    expect(i18n.t("SharedTerms:question")).toBe(text);
    await m.unmount();
  });

  it("resolves again when the browser's language changes", async () => {
    setBrowserLanguages(["en-US"]);
    const i18n = await createCatalogue("zh-CN", true);
    const m = await mount(
      <LanguageProvider i18n={i18n} store={memoryStore({ "kv-locale": '"system"' })}>
        <Probe />
      </LanguageProvider>,
    );
    expect(i18n.language).toBe("en");
    setBrowserLanguages(["zh-HK"]);
    await act(async () => void window.dispatchEvent(new Event("languagechange")));
    expect(i18n.language).toBe("zh-CN");
    await m.unmount();
  });

  it("the fixed mode is Chinese whatever is stored", async () => {
    setBrowserLanguages(["en-US"]);
    const i18n = await createCatalogue("zh-CN", true);
    const m = await mount(
      <LanguageProvider i18n={i18n} mode="fixed" store={memoryStore({ "kv-locale": '"en"' })}>
        <Probe />
      </LanguageProvider>,
    );
    expect(m.container.textContent).toBe("en|zh-CN");
    expect(i18n.language).toBe("zh-CN");
    await m.unmount();
  });
});
