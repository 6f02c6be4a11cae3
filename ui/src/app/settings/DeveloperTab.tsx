// The developer tab: the command-line program, the MCP server (switch, transport, address and
// token with copy and regenerate, bind address behind the confirmation word) and the editor
// hints. Every text is a text node; the token is shown for copying only.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import { useToasts } from "../toasts";
import { BIND_CONFIRM_WORD, LOCAL_BIND, PUBLIC_BIND, phraseMatches } from "./bindConfirm";
import { McpController } from "./mcpController";
import { pageClipboard } from "./store";

const SECTIONS = ["cli", "mcp", "ide", "rest"] as const;
type Section = (typeof SECTIONS)[number];

export function DeveloperTab({ invoke, libPath }: { invoke: Invoke; libPath: string }) {
  const { t } = useTranslation();
  const [section, setSection] = useState<Section>("mcp");
  const toasts = useToasts();
  const mcp = useMemo(
    () => new McpController({ invoke, libPath, toast: toasts.push, t: (k, v) => t(k, v ?? {}), clipboard: pageClipboard() }),
    // A new library is a new server's settings; the translation is read at each message.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [invoke, libPath, toasts],
  );
  useEffect(() => void mcp.load(), [mcp]);
  const s = useSyncExternalStore(mcp.subscribe, mcp.state, mcp.state);
  const enabled = s.settings?.enabled === true;
  const bind = s.settings?.http_bind ?? LOCAL_BIND;
  return (
    <div className="kv-settings-developer" data-section={section}>
      <nav className="kv-dev-sections">
        {SECTIONS.map((k) => (
          <button key={k} type="button" data-section={k} aria-current={k === section ? "page" : undefined} onClick={() => setSection(k)}>
            {t(`settings:developer.tabs.${k}`)}
          </button>
        ))}
      </nav>
      {section === "cli" && (
        <section className="kv-dev-cli">
          <h3>{t("settings:developer.cliTitle")}</h3>
          <p>{t("settings:developer.cliInstallHint")}</p>
          <code>kovrin install</code>
          <p>
            {t("settings:developer.cliAvailablePrefix")}
            <code>kovrin lint</code> <code>kovrin search</code> <code>kovrin serve --mcp</code>
            {t("settings:developer.cliAvailableSuffix")}
          </p>
        </section>
      )}
      {section === "mcp" && (
        <section className="kv-dev-mcp" aria-busy={s.busy || s.loading}>
          <h3>{t("settings:developer.mcpTitle")}</h3>
          <p>{t("settings:developer.mcpSubtitle")}</p>
          {s.loading ? (
            <p>{t("settings:mcp.loading")}</p>
          ) : (
            <>
              <label>
                <input
                  type="checkbox"
                  className="kv-mcp-enabled"
                  checked={enabled}
                  disabled={s.busy}
                  onChange={(e) => void mcp.setEnabled(e.target.checked)}
                />
                {t("settings:mcp.enableLabel")}
              </label>
              {s.settings?.enabled_at && <p className="kv-hint">{t("settings:mcp.firstEnabledAt", { time: s.settings.enabled_at })}</p>}
              {enabled && (
                <fieldset className="kv-mcp-transport">
                  <legend>{t("settings:mcp.transportMode")}</legend>
                  <label>
                    <input type="radio" name="kv-mcp-transport" value="stdio" checked={!s.server} disabled={s.busy} onChange={() => void mcp.setTransport("stdio")} />
                    {t("settings:mcp.stdioLabel")}
                  </label>
                  <label>
                    <input type="radio" name="kv-mcp-transport" value="http" checked={!!s.server} disabled={s.busy} onChange={() => void mcp.setTransport("http")} />
                    {t("settings:mcp.httpLabel")}
                  </label>
                </fieldset>
              )}
              {enabled && s.server && (
                <div className="kv-mcp-http">
                  <h4>{t("settings:mcp.httpTitle")}</h4>
                  <p>
                    <code className="kv-mcp-addr">{s.server.addr}</code>
                  </p>
                  <p>
                    <code className="kv-mcp-token">{mcp.token()}</code>{" "}
                    <button type="button" className="kv-mcp-copy" onClick={() => void mcp.copyToken()}>
                      {t("settings:mcp.copy")}
                    </button>{" "}
                    <button type="button" className="kv-mcp-regenerate" disabled={s.busy} onClick={() => void mcp.regenerate()}>
                      {t("settings:mcp.regenerateToken")}
                    </button>
                  </p>
                  <fieldset className="kv-mcp-bind">
                    <legend>{t("settings:mcp.bindAddress")}</legend>
                    <label>
                      <input type="radio" name="kv-mcp-bind" value={LOCAL_BIND} checked={bind === LOCAL_BIND} disabled={s.busy} onChange={() => void mcp.chooseBind(LOCAL_BIND)} />
                      {t("settings:mcp.bindLocalOnly")}
                    </label>
                    <label>
                      <input type="radio" name="kv-mcp-bind" value={PUBLIC_BIND} checked={bind === PUBLIC_BIND} disabled={s.busy} onChange={() => void mcp.chooseBind(PUBLIC_BIND)} />
                      {t("settings:mcp.bindPublic")}
                    </label>
                  </fieldset>
                </div>
              )}
            </>
          )}
        </section>
      )}
      {section === "ide" && (
        <section className="kv-dev-ide">
          <h3>{t("settings:developer.ideTitle")}</h3>
          <p>{t("settings:developer.ideHint")}</p>
          <p className="kv-hint">{t(s.server ? "settings:developer.ide.transportHttpHint" : "settings:developer.ide.transportStdioHint")}</p>
        </section>
      )}
      {section === "rest" && (
        <section className="kv-dev-rest">
          <h3>{t("settings:developer.restApiTitle")}</h3>
          <p>{t("settings:developer.restApiSubtitle")}</p>
          <p className="kv-hint">{t("settings:developer.emptyFeature")}</p>
        </section>
      )}
      {s.consent && (
        <div className="kv-modal" role="dialog" aria-modal="true" aria-label={t("settings:mcp.consent.title")}>
          <div className="kv-modal-body kv-mcp-consent">
            <h3>{t("settings:mcp.consent.title")}</h3>
            <p>{t("settings:mcp.consent.body")}</p>
            <ul>
              <li>
                <strong>{t("settings:mcp.consent.important")}</strong> {t("settings:mcp.consent.providerReceives")}
              </li>
              <li>{t("settings:mcp.consent.noModify")}</li>
              <li>{t("settings:mcp.consent.canCreate")}</li>
              <li>{t("settings:mcp.consent.logs")}</li>
            </ul>
            <button type="button" onClick={() => mcp.cancelConsent()}>
              {t("settings:mcp.consent.cancel")}
            </button>
            <button type="button" className="kv-mcp-consent-confirm" onClick={() => void mcp.confirmConsent()}>
              {t("settings:mcp.consent.confirm")}
            </button>
          </div>
        </div>
      )}
      {s.bindDialog && (
        <div className="kv-modal" role="dialog" aria-modal="true" aria-label={t("settings:mcp.bindConfirm.title")}>
          <div className="kv-modal-body kv-bind-confirm">
            <h3>{t("settings:mcp.bindConfirm.title")}</h3>
            <p>{t("settings:mcp.bindConfirm.body")}</p>
            <p>{t("settings:confirmPhrase.typePhrase", { phrase: BIND_CONFIRM_WORD })}</p>
            <input
              className="kv-bind-phrase"
              aria-label={t("settings:confirmPhrase.inputLabel")}
              value={s.bindDialog.typed}
              onChange={(e) => mcp.typePhrase(e.target.value)}
            />
            <button type="button" onClick={() => mcp.cancelBind()}>
              {t("settings:confirmPhrase.cancel")}
            </button>
            <button type="button" className="kv-bind-confirm-button" disabled={!phraseMatches(s.bindDialog.typed)} onClick={() => void mcp.confirmBind()}>
              {t("settings:confirmPhrase.confirm")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
