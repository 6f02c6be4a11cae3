// The message catalogue: every text the interface shows, in Chinese and English, looked up by
// "namespace:dotted.path" (a lookup without a namespace reads `common`).
//
//   const i18n = await createCatalogue("zh-CN");
//   translate(i18n, "errors:ui.notificationsCount", { count: 3 }); // "错误通知 3"
//
// A key missing in the current language is read from English; an empty or null text counts as
// missing. A key missing in both logs "[i18n] missing key: <key>" and shows the key (or the
// default text a call site passed). Nothing here fails: a lookup always gives a string.
//
// Placeholders are filled WITHOUT escaping (they carry back-end messages and file names). That
// is only safe because the interface renders catalogue texts as text nodes, never as HTML: do not
// pass a translated text to innerHTML or dangerouslySetInnerHTML.
import i18next, { type i18n as I18n, type TOptions } from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "./locales/en";
import { zhCN } from "./locales/zh-CN";

export const NAMESPACES = [
  "common",
  "errors",
  "auth",
  "library",
  "editor",
  "import",
  "exam",
  "settings",
  "ai",
  "SharedTerms",
] as const;
export type Namespace = (typeof NAMESPACES)[number];

export type Language = "zh-CN" | "en";
export const START_LANGUAGE: Language = "zh-CN";
export const FALLBACK_LANGUAGE: Language = "en";

export const RESOURCES = { "zh-CN": zhCN, en } as const;

export const MISSING_KEY_PREFIX = "[i18n] missing key: ";

/** The catalogue's i18next options; `lng` is the language to start in. */
export function catalogueOptions(lng: Language) {
  return {
    lng,
    fallbackLng: FALLBACK_LANGUAGE,
    supportedLngs: ["zh-CN", "en"],
    // A copy: i18next writes added texts into the object it is given, and one instance must
    // not change another's texts.
    resources: structuredClone(RESOURCES),
    ns: [...NAMESPACES],
    defaultNS: "common",
    fallbackNS: false as const,
    nsSeparator: ":",
    keySeparator: ".",
    pluralSeparator: "_",
    returnNull: false,
    returnEmptyString: false,
    interpolation: { escapeValue: false, prefix: "{{", suffix: "}}" },
    parseMissingKeyHandler: (key: string, defaultValue?: string) => {
      console.warn(`${MISSING_KEY_PREFIX}${key}`);
      return defaultValue ?? key;
    },
    initAsync: false,
    react: { useSuspense: false },
  };
}

/**
 * A catalogue instance of its own (tests, or a window that must not share the global one),
 * started in `lng`. With `react` true it is also the instance react-i18next's hooks read.
 */
export async function createCatalogue(lng: Language = START_LANGUAGE, react = false): Promise<I18n> {
  const instance = i18next.createInstance();
  if (react) instance.use(initReactI18next);
  await instance.init(catalogueOptions(lng));
  return instance;
}

/** The text of `key` in the current language, placeholders filled, `count` choosing the plural. */
export function translate(i18n: I18n, key: string, values?: TOptions): string {
  return String(i18n.t(key, values ?? {}));
}

/**
 * Whether `key` has a non-empty text in the current language or the fallback language (with
 * `count`, in the plural form that count chooses). Logs nothing.
 */
export function hasText(i18n: I18n, key: string, values?: { count?: number }): boolean {
  const colon = key.indexOf(":");
  const ns = colon < 0 ? "common" : key.slice(0, colon);
  const path = colon < 0 ? key : key.slice(colon + 1);
  for (const lng of [i18n.resolvedLanguage ?? i18n.language, FALLBACK_LANGUAGE]) {
    const candidates = [path];
    if (typeof values?.count === "number") {
      const rule = new Intl.PluralRules(lng).select(values.count);
      candidates.unshift(`${path}_${rule}`);
    }
    for (const p of candidates) {
      const text: unknown = i18n.getResource(lng, ns, p);
      if (typeof text === "string" && text !== "") return true;
    }
  }
  return false;
}
