// The interface's light/dark switch as kept in local storage under "kv-theme", and how it marks
// the document. A value that cannot be read is the default, light.
export type Theme = "light" | "dark";

export const THEME_KEY = "kv-theme";

export function readTheme(storage: Pick<Storage, "getItem"> | undefined): Theme {
  try {
    const raw = storage?.getItem(THEME_KEY);
    if (raw === null || raw === undefined) return "light";
    const value: unknown = JSON.parse(raw);
    return value === "dark" ? "dark" : "light";
  } catch {
    return "light";
  }
}

export function writeTheme(storage: Pick<Storage, "setItem"> | undefined, theme: Theme): void {
  try {
    storage?.setItem(THEME_KEY, JSON.stringify(theme));
  } catch {
    // A full or refused store keeps the page's theme for this run only.
  }
}

export function applyTheme(root: { dataset: DOMStringMap; classList: DOMTokenList }, theme: Theme) {
  root.dataset.theme = theme;
  root.classList.toggle("dark", theme === "dark");
}
