// The settings dialog's tabs in their order, which of them the developer mode shows, and the tab
// the dialog opens on or falls back to.
//
//   const tabs = visibleTabs(devMode);            // the navigation's entries
//   const tab = shownTab(requested, devMode);     // "advanced" for a tab not available now

export const SETTINGS_TABS = [
  "account",
  "appearance",
  "card",
  "sidebar",
  "layout",
  "ctxmenu",
  "shortcuts",
  "media",
  "ai",
  "notifications",
  "ocr",
  "developer",
  "plugins",
  "privacy",
  "advanced",
  "about",
] as const;

export type SettingsTab = (typeof SETTINGS_TABS)[number];

const DEVELOPER_ONLY: ReadonlySet<SettingsTab> = new Set(["developer", "plugins"]);

export function isSettingsTab(v: unknown): v is SettingsTab {
  return typeof v === "string" && (SETTINGS_TABS as readonly string[]).includes(v);
}

/** The tabs the navigation lists, in order: the developer and plug-in tabs only in developer mode. */
export function visibleTabs(devMode: boolean): SettingsTab[] {
  return SETTINGS_TABS.filter((t) => devMode || !DEVELOPER_ONLY.has(t));
}

/** The tab the dialog opens on: the account with a session, else the appearance. */
export function openingTab(signedIn: boolean): SettingsTab {
  return signedIn ? "account" : "appearance";
}

/** The tab shown for a request: the tab itself when it is available, else the advanced tab. */
export function shownTab(requested: unknown, devMode: boolean): SettingsTab {
  return isSettingsTab(requested) && visibleTabs(devMode).includes(requested) ? requested : "advanced";
}

export type RenderEngine = "typst" | "xelatex";

/** The stored engine as the tab shows it: anything but "xelatex" counts as Typst. */
export function renderEngineOf(v: unknown): RenderEngine {
  return v === "xelatex" ? "xelatex" : "typst";
}
