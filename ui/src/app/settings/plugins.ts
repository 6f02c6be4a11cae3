// What the plug-in tab decides on its own: the built-in list's button (versions compared part by
// part as numbers), which permissions the confirmation marks as high risk, and when an
// installed plug-in offers its panel.
import type { BuiltinPluginSummary, PluginSummary } from "../../ipc/generated/commands";

/** -1, 0 or 1 as `a` is older than, the same as or newer than `b` ("1.10" is newer than "1.9";
 *  a missing part counts as 0, a part that is no number as 0). */
export function compareVersions(a: string, b: string): number {
  const pa = a.split(".");
  const pb = b.split(".");
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = Number.parseInt(pa[i] ?? "0", 10) || 0;
    const y = Number.parseInt(pb[i] ?? "0", 10) || 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

export type BuiltinAction = "installed" | "update" | "install";

export function builtinAction(entry: Pick<BuiltinPluginSummary, "version" | "installed" | "installedVersion">): BuiltinAction {
  const have = entry.installedVersion ?? (entry.installed ? entry.version : null);
  if (have === null || have === undefined || have === "") return "install";
  return compareVersions(have, entry.version) >= 0 ? "installed" : "update";
}

/** The catalogue key of a permission's high-risk note, if it has one. */
export function riskKey(permission: string): string | null {
  if (permission === "net.fetch") return "settings:plugin.netFetchHighRisk";
  if (permission === "question.write") return "settings:plugin.questionWriteHighRisk";
  return null;
}

// What each permission lets a plug-in do, in the reader's words.
const PERMISSION_TEXTS: Record<string, string> = {
  "question.read": "settings:plugin.permissionText.questionRead",
  "question.write": "settings:plugin.permissionText.questionWrite",
  "kv.readwrite": "settings:plugin.permissionText.kvReadwrite",
  "net.fetch": "settings:plugin.permissionText.netFetch",
};

/** The catalogue key saying what a permission allows; null for a name the host does not know
 *  (the host never grants it). */
export function permissionTextKey(permission: string): string | null {
  return PERMISSION_TEXTS[permission] ?? null;
}

// When the host calls each hook a plug-in may handle.
const HOOK_TEXTS: Record<string, string> = {
  "import.afterParse": "settings:plugin.hookText.importAfterParse",
  "question.beforeSave": "settings:plugin.hookText.questionBeforeSave",
  "export.beforeRender": "settings:plugin.hookText.exportBeforeRender",
};

/** The catalogue key saying when the host calls a hook; null for a name it never calls. */
export function hookTextKey(hook: string): string | null {
  return HOOK_TEXTS[hook] ?? null;
}

export function offersPanel(p: Pick<PluginSummary, "hasPanel" | "enabled" | "broken">): boolean {
  return p.hasPanel && p.enabled && !p.broken;
}

/** A pending installation waiting for the user's consent. */
export type PendingInstall = { id: string; name: string; description: string; permissions: string[]; hooks: string[] } & (
  | { from: "builtin" }
  | { from: "folder"; sourceDir: string }
);
