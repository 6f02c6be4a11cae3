// The theme provider: light or dark from kv-theme. Every value, the first included, marks the
// document (data-theme, class "dark") and, inside the window shell, asks the back end to match
// the native window material; that request may fail without consequence.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { applyTheme, readTheme, writeTheme, type Theme } from "./theme";
import { invokeCommand, isShell } from "./backend";
import { pageStorage, type Store } from "./storage";

export interface ThemeContextValue {
  theme: Theme;
  setTheme: (t: Theme) => void;
  toggle: () => void;
}

const ThemeContext = createContext<ThemeContextValue | undefined>(undefined);

export function ThemeProvider({ store = pageStorage(), children }: { store?: Store; children?: ReactNode }) {
  const [theme, set] = useState<Theme>(() => readTheme(store));
  useEffect(() => {
    applyTheme(document.documentElement, theme);
    if (isShell()) invokeCommand("window_sync_theme", { dark: theme === "dark" }).catch(() => undefined);
  }, [theme]);
  // Only a choice is stored: a user who never chose has no kv-theme (the first-run
  // notification step tells new users by that).
  const setTheme = useCallback(
    (t: Theme) => {
      set(t);
      writeTheme(store, t);
    },
    [store],
  );
  const toggle = useCallback(() => {
    set((t) => {
      const next: Theme = t === "dark" ? "light" : "dark";
      writeTheme(store, next);
      return next;
    });
  }, [store]);
  const value = useMemo(() => ({ theme, setTheme, toggle }), [theme, setTheme, toggle]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const v = useContext(ThemeContext);
  if (!v) throw new Error("useTheme outside ThemeProvider");
  return v;
}
