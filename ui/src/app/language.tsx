// The language provider: the user's preference ("system", "zh-CN" or "en", kept in kv-locale)
// and the language it resolves to, which becomes the catalogue's language and the document's
// `lang`. "system" follows the browser's first preferred language and is resolved again when
// the browser reports a change.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import type { i18n as I18n } from "i18next";
import type { Language } from "../i18n/catalogue";
import { KEYS, pageStorage, readLoose, writeJson, type Store } from "../shared/storage";

export type LanguagePreference = "system" | "zh-CN" | "en";
export const DEFAULT_PREFERENCE: LanguagePreference = "zh-CN";

/** The stored preference: absent gives "zh-CN", any value that is not one of the three "system". */
export function readPreference(store: Store | undefined): LanguagePreference {
  const value = readLoose(store, KEYS.locale);
  if (value === undefined) return DEFAULT_PREFERENCE;
  return value === "zh-CN" || value === "en" || value === "system" ? value : "system";
}

/** "system" is Chinese when the first preferred language starts with "zh" (any case), else English. */
export function resolveLanguage(preference: LanguagePreference, browserLanguages: readonly string[]): Language {
  if (preference !== "system") return preference;
  return (browserLanguages[0] ?? "").toLowerCase().startsWith("zh") ? "zh-CN" : "en";
}

function browserLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  return navigator.languages?.length ? navigator.languages : navigator.language ? [navigator.language] : [];
}

export interface LanguageContextValue {
  preference: LanguagePreference;
  resolved: Language;
  setPreference: (p: LanguagePreference) => void;
}

const LanguageContext = createContext<LanguageContextValue | undefined>(undefined);

export interface LanguageProviderProps {
  i18n: I18n;
  /** "fixed" always uses Chinese and ignores the preference. */
  mode?: "preference" | "fixed";
  store?: Store;
  children?: ReactNode;
}

export function LanguageProvider({ i18n, mode = "preference", store = pageStorage(), children }: LanguageProviderProps) {
  const [preference, setPref] = useState<LanguagePreference>(() => readPreference(store));
  const [languages, setLanguages] = useState(browserLanguages);
  useEffect(() => {
    const onChange = () => setLanguages(browserLanguages());
    window.addEventListener("languagechange", onChange);
    return () => window.removeEventListener("languagechange", onChange);
  }, []);
  const resolved: Language = mode === "fixed" ? "zh-CN" : resolveLanguage(preference, languages);
  useEffect(() => {
    if (i18n.language !== resolved) void i18n.changeLanguage(resolved);
    document.documentElement.lang = resolved;
  }, [i18n, resolved]);
  const setPreference = useCallback(
    (p: LanguagePreference) => {
      setPref(p);
      writeJson(store, KEYS.locale, p);
    },
    [store],
  );
  const value = useMemo(() => ({ preference, resolved, setPreference }), [preference, resolved, setPreference]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageContextValue {
  const v = useContext(LanguageContext);
  if (!v) throw new Error("useLanguage outside LanguageProvider");
  return v;
}
