// The plug-in tab (developer mode only): the built-in plug-ins with their install buttons, the
// installed ones with their switch, panel and removal, installing from a folder, the permission
// confirmation before every installation, and at most one open panel. A panel is an untrusted
// page: it lives in a sandboxed frame of the plug-in-panel origin and reaches its plug-in only
// through the bridge, which relays with the id of the frame this tab made. The state and the calls
// are the controller's (./pluginsController); this view draws them.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import { acceptPanelUrl, makeSessionNonce, PANEL_SANDBOX, panelFrameTitle, PluginPanelBridge } from "../../ipc/pluginPanel";
import type { OpenDialogOptions } from "../../shared/backend";
import { useToasts } from "../../shared/toasts";
import { useController } from "../../shared/useController";
import { builtinAction, hookTextKey, offersPanel, permissionTextKey, riskKey } from "./plugins";
import { PluginsController, type PluginsDeps } from "./pluginsController";
import { ConfirmDialog } from "./ConfirmDialog";

export interface PluginsTabProps {
  invoke: Invoke;
  libPath: string;
  openDialog: (options: OpenDialogOptions) => Promise<string | string[] | null>;
}

export function PluginsTab({ invoke, libPath, openDialog }: PluginsTabProps) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const deps: PluginsDeps = { invoke, libPath, openDialog, toast: toasts.push, t: (k, v) => t(k, v ?? {}) };
  const c = useController((d: PluginsDeps) => new PluginsController(d), deps);
  const { builtin, installed, pending, removing, panel } = useSyncExternalStore(c.subscribe, c.state, c.state);
  useEffect(() => void c.open(), [c, invoke, libPath]);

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
                <PermissionWords className="kv-plugin-permissions" permissions={b.permissions} />
                <button
                  type="button"
                  className="kv-plugin-builtin-install"
                  disabled={action === "installed"}
                  onClick={() => c.askInstall(b)}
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
        <button type="button" className="kv-plugin-from-folder" onClick={() => void c.installFromFolder()}>
          {t("settings:plugin.installFromFolder")}
        </button>
        <ul>
          {(installed ?? []).map((p) => (
            <li key={p.id} data-plugin={p.id} data-enabled={p.enabled}>
              <strong>{p.name}</strong> {t("settings:plugin.version")} {p.version} · {t("settings:plugin.author")} {p.author}
              <p className="kv-plugin-authorized">{t("settings:plugin.authorizedPermissions")}：</p>
              <PermissionWords className="kv-plugin-authorized-list" permissions={p.authorizedPermissions} />
              {p.broken && <p className="kv-plugin-broken">{p.broken}</p>}
              <label>
                <input type="checkbox" className="kv-plugin-enabled" checked={p.enabled} onChange={(e) => void c.toggle(p, e.target.checked)} />
                {t(p.enabled ? "settings:plugin.enabled" : "settings:plugin.disabled")}
              </label>{" "}
              {offersPanel(p) && (
                <button type="button" className="kv-plugin-open-panel" aria-pressed={panel?.id === p.id} onClick={() => void c.togglePanel(p)}>
                  {t("settings:plugin.openPanel")}
                </button>
              )}{" "}
              <button type="button" className="kv-plugin-uninstall" onClick={() => c.askUninstall(p)}>
                {t("settings:plugin.uninstall")}
              </button>
              {panel?.id === p.id && (
                <div className="kv-plugin-panel-area">
                  <PanelFrame key={panel.url} c={c} pluginId={p.id} url={panel.url} libPath={libPath} />
                </div>
              )}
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
              {t("settings:plugin.pluginId")}：<code translate="no">{pending.id}</code>
            </p>
            <p className="kv-plugin-source">
              {t("settings:plugin.installFrom")}：{pending.from === "builtin" ? t("settings:plugins.sourceBuiltin") : <span translate="no">{pending.sourceDir}</span>}
            </p>
            <p className="kv-plugin-description">
              {t("settings:plugin.descriptionLabel")}：{pending.description.trim() ? <span translate="no">{pending.description}</span> : t("settings:plugin.noDescription")}
            </p>
            {pending.permissions.length === 0 ? (
              <p className="kv-plugin-confirm-permissions kv-hint">{t("settings:plugin.noPermissions")}</p>
            ) : (
              <ul className="kv-plugin-confirm-permissions">
                {[...new Set(pending.permissions)].map((perm) => {
                  const risk = riskKey(perm);
                  return (
                    <li key={perm} data-permission={perm}>
                      <PermissionWord permission={perm} />
                      {risk && <strong className="kv-plugin-risk"> {t(risk)}</strong>}
                    </li>
                  );
                })}
              </ul>
            )}
            {pending.hooks.length > 0 && (
              <>
                <p>{t("settings:plugin.hooksLabel")}</p>
                <ul className="kv-plugin-confirm-hooks">
                  {[...new Set(pending.hooks)].map((hook) => {
                    const key = hookTextKey(hook);
                    return (
                      <li key={hook} data-hook={hook}>
                        {key ? t(key) : t("settings:plugin.hookUnknown", { name: hook })}
                      </li>
                    );
                  })}
                </ul>
              </>
            )}
            <button type="button" className="kv-plugin-reject" onClick={() => c.rejectInstall()}>
              {t("settings:plugin.rejectInstall")}
            </button>
            <button type="button" className="kv-plugin-approve" onClick={() => void c.approveInstall()}>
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
          onCancel={() => c.cancelUninstall()}
          onConfirm={() => void c.uninstall()}
        >
          <p>{t("settings:plugin.uninstallConfirmBody")}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

/** What a permission lets the plug-in do; a name the host does not know stays as it is. */
function PermissionWord({ permission }: { permission: string }) {
  const { t } = useTranslation();
  const key = permissionTextKey(permission);
  return key ? <>{t(key)}</> : <code translate="no">{permission}</code>;
}

function PermissionWords({ permissions, className }: { permissions: string[]; className: string }) {
  const { t } = useTranslation();
  const unique = [...new Set(permissions)];
  if (unique.length === 0) return <p className={`${className} kv-hint`}>{t("settings:plugin.noPermissions")}</p>;
  return (
    <ul className={className}>
      {unique.map((perm) => (
        <li key={perm} data-permission={perm}>
          <PermissionWord permission={perm} />
        </li>
      ))}
    </ul>
  );
}

/** The plug-in's panel in a sandboxed frame; the bridge relays with this frame's plug-in id. */
function PanelFrame({ c, pluginId, url, libPath }: { c: PluginsController; pluginId: string; url: string; libPath: string }) {
  const { t } = useTranslation();
  const lib = useRef(libPath);
  lib.current = libPath;
  const [bridge] = useState(
    () =>
      new PluginPanelBridge(pluginId, () => lib.current, {
        invoke: (args) => c.panelCall(pluginId, args),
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
