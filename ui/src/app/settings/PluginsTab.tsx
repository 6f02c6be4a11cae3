// The plug-in tab (developer mode only): the built-in plug-ins with their install buttons, the
// installed ones with their switch, panel and removal, installing from a folder, the permission
// confirmation before every installation, and at most one open panel. A panel is an untrusted
// page: it lives in a sandboxed frame of the plug-in-panel origin and reaches its plug-in only
// through the bridge, which relays with the id of the frame this tab made.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import type { BuiltinPluginSummary, PluginSummary } from "../../ipc/generated/commands";
import { acceptPanelUrl, makeSessionNonce, PANEL_SANDBOX, panelFrameTitle, PluginPanelBridge } from "../../ipc/pluginPanel";
import { errorDetail } from "../../i18n/errorText";
import type { OpenDialogOptions } from "../../shared/backend";
import { useToasts } from "../../shared/toasts";
import { builtinAction, offersPanel, riskKey, type PendingInstall } from "./plugins";
import { ConfirmDialog } from "./ConfirmDialog";

export interface PluginsTabProps {
  invoke: Invoke;
  libPath: string;
  openDialog: (options: OpenDialogOptions) => Promise<string | string[] | null>;
}

export function PluginsTab({ invoke, libPath, openDialog }: PluginsTabProps) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const [builtin, setBuiltin] = useState<BuiltinPluginSummary[] | null>(null);
  const [installed, setInstalled] = useState<PluginSummary[] | null>(null);
  const [pending, setPending] = useState<PendingInstall | null>(null);
  const [removing, setRemoving] = useState<PluginSummary | null>(null);
  const [panel, setPanel] = useState<{ id: string; url: string } | null>(null);
  const fail = useCallback((key: string, error: unknown) => toasts.push({ level: "error", text: t(key, { error: errorDetail(error) }) }), [toasts, t]);

  const reload = useCallback(async () => {
    const [b, i] = await Promise.allSettled([invoke("plugin_list_builtin"), invoke("plugin_list", { libPath })]);
    if (b.status === "fulfilled") setBuiltin(b.value);
    if (i.status === "fulfilled") setInstalled(i.value);
    const failed = [b, i].find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
    if (failed) fail("settings:plugin.toast.loadFailed", failed.reason);
  }, [invoke, libPath, fail]);
  useEffect(() => {
    setPanel(null);
    void reload();
  }, [reload]);

  const install = async (p: PendingInstall) => {
    setPending(null);
    try {
      if (p.from === "builtin") await invoke("plugin_install_builtin", { id: p.id, authorizedPermissions: p.permissions });
      else await invoke("plugin_install_from_dir", { sourceDir: p.sourceDir, authorizedPermissions: p.permissions });
    } catch (error) {
      fail("settings:plugin.toast.installFailed", error);
    }
    await reload();
  };
  const fromFolder = async () => {
    let dir: string | null;
    try {
      const picked = await openDialog({ directory: true, multiple: false, title: t("settings:plugin.installFromFolder") });
      dir = Array.isArray(picked) ? (picked[0] ?? null) : picked;
    } catch (error) {
      fail("settings:plugin.toast.pickFolderFailed", error);
      return;
    }
    if (!dir) return;
    try {
      const m = await invoke("plugin_preview_manifest", { sourceDir: dir });
      setPending({ from: "folder", id: m.id, name: m.name, permissions: m.permissions, sourceDir: dir });
    } catch (error) {
      fail("settings:plugin.toast.installFailed", error);
    }
  };
  const toggle = async (p: PluginSummary, on: boolean) => {
    if (!on && panel?.id === p.id) setPanel(null);
    try {
      if (on) await invoke("plugin_enable", { pluginId: p.id });
      else await invoke("plugin_disable", { pluginId: p.id });
    } catch (error) {
      fail("settings:plugin.toast.toggleFailed", error);
    }
    await reload();
  };
  const uninstall = async (p: PluginSummary) => {
    setRemoving(null);
    if (panel?.id === p.id) setPanel(null);
    try {
      await invoke("plugin_uninstall", { pluginId: p.id });
    } catch (error) {
      fail("settings:plugin.toast.uninstallFailed", error);
    }
    await reload();
  };
  const togglePanel = async (p: PluginSummary) => {
    if (panel?.id === p.id) {
      setPanel(null);
      return;
    }
    setPanel(null);
    try {
      const url = await invoke("plugin_panel_entry_path", { pluginId: p.id });
      setPanel({ id: p.id, url });
    } catch (error) {
      fail("settings:plugin.toast.panelResolveFailed", error);
    }
  };

  return (
    <div className="kv-settings-plugins">
      <h3>{t("settings:plugins.title")}</h3>
      <p className="kv-hint">{t("settings:plugins.subtitle")}</p>
      <section className="kv-plugins-builtin">
        <h4>{t("settings:plugins.builtinTitle")}</h4>
        {builtin && builtin.length === 0 && <p className="kv-hint">{t("settings:plugins.builtinEmpty")}</p>}
        <ul>
          {(builtin ?? []).map((b) => {
            const action = builtinAction(b);
            return (
              <li key={b.id} data-plugin={b.id} data-action={action}>
                <strong>{b.name}</strong> {b.version} · {b.author}
                <p className="kv-hint">{b.description}</p>
                <p className="kv-plugin-permissions">{b.permissions.join(", ")}</p>
                <button
                  type="button"
                  className="kv-plugin-builtin-install"
                  disabled={action === "installed"}
                  onClick={() => setPending({ from: "builtin", id: b.id, name: b.name, permissions: b.permissions })}
                >
                  {t(`settings:plugins.${action}`)}
                </button>
              </li>
            );
          })}
        </ul>
      </section>
      <section className="kv-plugins-installed">
        <h4>{t("settings:plugins.installedTitle")}</h4>
        <button type="button" className="kv-plugin-from-folder" onClick={() => void fromFolder()}>
          {t("settings:plugin.installFromFolder")}
        </button>
        <ul>
          {(installed ?? []).map((p) => (
            <li key={p.id} data-plugin={p.id} data-enabled={p.enabled}>
              <strong>{p.name}</strong> {t("settings:plugin.version")} {p.version} · {t("settings:plugin.author")} {p.author}
              <p className="kv-plugin-authorized">
                {t("settings:plugin.authorizedPermissions")}：{p.authorizedPermissions.join(", ")}
              </p>
              {p.broken && <p className="kv-plugin-broken">{p.broken}</p>}
              <label>
                <input type="checkbox" className="kv-plugin-enabled" checked={p.enabled} onChange={(e) => void toggle(p, e.target.checked)} />
                {t(p.enabled ? "settings:plugin.enabled" : "settings:plugin.disabled")}
              </label>{" "}
              {offersPanel(p) && (
                <button type="button" className="kv-plugin-open-panel" aria-pressed={panel?.id === p.id} onClick={() => void togglePanel(p)}>
                  {t("settings:plugin.openPanel")}
                </button>
              )}{" "}
              <button type="button" className="kv-plugin-uninstall" onClick={() => setRemoving(p)}>
                {t("settings:plugin.uninstall")}
              </button>
              {panel?.id === p.id && <PanelFrame key={panel.url} invoke={invoke} pluginId={p.id} url={panel.url} libPath={libPath} />}
            </li>
          ))}
        </ul>
      </section>
      {pending && (
        <div className="kv-modal" role="dialog" aria-modal="true" aria-label={t("settings:plugin.permissionDialogTitle", { name: pending.name })}>
          <div className="kv-plugin-confirm">
            <h3>{t("settings:plugin.permissionDialogTitle", { name: pending.name })}</h3>
            <p>
              {pending.name} {t("settings:plugin.requestsPermissions")}
            </p>
            <p>
              {t("settings:plugin.pluginId")}：<code>{pending.id}</code>
            </p>
            <p className="kv-plugin-source">
              {t("settings:plugin.installFrom")}：{pending.from === "builtin" ? t("settings:plugins.sourceBuiltin") : pending.sourceDir}
            </p>
            <ul className="kv-plugin-confirm-permissions">
              {pending.permissions.map((perm) => {
                const risk = riskKey(perm);
                return (
                  <li key={perm} data-permission={perm}>
                    <code>{perm}</code>
                    {risk && <strong className="kv-plugin-risk"> {t(risk)}</strong>}
                  </li>
                );
              })}
            </ul>
            <button type="button" className="kv-plugin-reject" onClick={() => setPending(null)}>
              {t("settings:plugin.rejectInstall")}
            </button>
            <button type="button" className="kv-plugin-approve" onClick={() => void install(pending)}>
              {t("settings:plugin.approveInstall")}
            </button>
          </div>
        </div>
      )}
      {removing && (
        <ConfirmDialog
          role="alertdialog"
          title={t("settings:plugin.uninstallConfirmTitle", { name: removing.name })}
          className="kv-plugin-uninstall-confirm"
          cancelLabel={t("settings:plugin.cancelUninstall")}
          confirmLabel={t("settings:plugin.confirmUninstall")}
          confirmClassName="kv-plugin-uninstall-yes"
          onCancel={() => setRemoving(null)}
          onConfirm={() => void uninstall(removing)}
        >
          <p>{t("settings:plugin.uninstallConfirmBody")}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

/** The plug-in's panel in a sandboxed frame; the bridge relays with this frame's plug-in id. */
function PanelFrame({ invoke, pluginId, url, libPath }: { invoke: Invoke; pluginId: string; url: string; libPath: string }) {
  const { t } = useTranslation();
  const lib = useRef(libPath);
  lib.current = libPath;
  const [bridge] = useState(
    () =>
      new PluginPanelBridge(pluginId, () => lib.current, {
        invoke: (args) => invoke("plugin_panel_invoke", { ...args, pluginId }),
        nonce: () => makeSessionNonce(),
      }),
  );
  useEffect(() => () => bridge.close(), [bridge]);
  if (!acceptPanelUrl(url, pluginId)) return <p className="kv-plugin-panel-invalid">{t("settings:plugin.panelInvalidUrl")}</p>;
  return (
    <iframe
      className="kv-plugin-panel"
      title={panelFrameTitle(pluginId)}
      src={url}
      sandbox={PANEL_SANDBOX}
      onLoad={(e) => {
        const w = e.currentTarget.contentWindow;
        if (w) bridge.connect(w);
      }}
    />
  );
}
