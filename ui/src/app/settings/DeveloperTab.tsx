// The developer tab: the command-line program, the MCP server (switch, transport, address and
// token with copy and regenerate, bind address behind the confirmation word) and the editor
// hints. Every text is a text node; the token is shown for copying only.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import { useToasts } from "../../shared/toasts";
import { BIND_CONFIRM_WORD, LOCAL_BIND, PUBLIC_BIND, phraseMatches } from "./bindConfirm";
import { McpController } from "./mcpController";
import { RestController, TOKEN_SCOPES, restSwitchOn, scopeKey, type TokenScope } from "./restController";
import { pageClipboard } from "./clipboard";
import { ConfirmDialog } from "./ConfirmDialog";
import { formatDateTime } from "../../i18n/dateTime";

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
  const rest = useMemo(
    () => new RestController({ invoke, libPath, toast: toasts.push, t: (k, v) => t(k, v ?? {}), clipboard: pageClipboard() }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [invoke, libPath, toasts],
  );
  useEffect(() => void mcp.load(), [mcp]);
  useEffect(() => {
    if (section === "rest") void rest.load();
  }, [rest, section]);
  const s = useSyncExternalStore(mcp.subscribe, mcp.state, mcp.state);
  const r = useSyncExternalStore(rest.subscribe, rest.state, rest.state);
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
              {s.settings?.enabled_at && <p className="kv-hint">{t("settings:mcp.firstEnabledAt", { time: formatDateTime((k, v) => t(k, v ?? {}), s.settings.enabled_at) })}</p>}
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
                    <button type="button" className="kv-mcp-regenerate" disabled={s.busy} onClick={() => mcp.askRegenerate()}>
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
          {r.loading ? <p>{t("settings:restApi.loading")}</p> : <RestPart rest={rest} r={r} />}
        </section>
      )}
      {s.consent && (
        <ConfirmDialog
          title={t("settings:mcp.consent.title")}
          className="kv-modal-body kv-mcp-consent"
          cancelLabel={t("settings:mcp.consent.cancel")}
          confirmLabel={t("settings:mcp.consent.confirm")}
          confirmClassName="kv-mcp-consent-confirm"
          onCancel={() => mcp.cancelConsent()}
          onConfirm={() => void mcp.confirmConsent()}
        >
          <p>{t("settings:mcp.consent.body")}</p>
          <ul>
            <li>
              <strong>{t("settings:mcp.consent.important")}</strong> {t("settings:mcp.consent.providerReceives")}
            </li>
            <li>{t("settings:mcp.consent.noModify")}</li>
            <li>{t("settings:mcp.consent.canCreate")}</li>
            <li>{t("settings:mcp.consent.logs")}</li>
          </ul>
        </ConfirmDialog>
      )}
      {s.bindDialog && <BindDialogBox choice={mcp} typed={s.bindDialog.typed} keys="mcp" classPrefix="kv-bind" />}
      {s.regenerateConfirm && (
        <ConfirmDialog
          title={t("settings:mcp.regenerateConfirm.title")}
          className="kv-modal-body kv-mcp-regenerate-confirm"
          role="alertdialog"
          cancelLabel={t("settings:mcp.regenerateConfirm.cancel")}
          confirmLabel={t("settings:mcp.regenerateConfirm.confirm")}
          confirmClassName="kv-mcp-regenerate-confirm-button"
          onCancel={() => mcp.cancelRegenerate()}
          onConfirm={() => void mcp.confirmRegenerate()}
        >
          <p>{t("settings:mcp.regenerateConfirm.body")}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function RestPart({ rest, r }: { rest: RestController; r: ReturnType<RestController["state"]> }) {
  const { t } = useTranslation();
  const [name, setName] = useState("");
  const [scope, setScope] = useState<TokenScope>("read");
  const enabled = restSwitchOn(r);
  const bind = r.settings?.bind ?? LOCAL_BIND;
  return (
    <div className="kv-rest" aria-busy={r.busy}>
      <label>
        <input type="checkbox" className="kv-rest-enabled" checked={enabled} disabled={r.busy} onChange={(e) => void rest.setEnabled(e.target.checked)} />
        {t("settings:restApi.enableLabel")}
      </label>
      {r.settings?.enabled_at && <p className="kv-hint">{t("settings:restApi.firstEnabledAt", { time: formatDateTime((k, v) => t(k, v ?? {}), r.settings.enabled_at) })}</p>}
      {r.server && (
        <p>
          {t("settings:restApi.statusBar.active")} <code className="kv-rest-addr">{r.server.addr}</code>
        </p>
      )}
      <p className="kv-rest-calls" data-count={r.calls ?? ""}>
        {t("settings:restApi.statusBar.calls", { count: r.calls ?? 0 })}
      </p>
      <fieldset className="kv-rest-bind">
        <legend>{t("settings:restApi.bindAddress")}</legend>
        <label>
          <input type="radio" name="kv-rest-bind" value={LOCAL_BIND} checked={bind === LOCAL_BIND} disabled={r.busy} onChange={() => void rest.chooseBind(LOCAL_BIND)} />
          {t("settings:restApi.bindLocalOnly")}
        </label>
        <label>
          <input type="radio" name="kv-rest-bind" value={PUBLIC_BIND} checked={bind === PUBLIC_BIND} disabled={r.busy} onChange={() => void rest.chooseBind(PUBLIC_BIND)} />
          {t("settings:restApi.bindPublic")}
        </label>
      </fieldset>
      <h4>{t("settings:restApi.tokenTitle")}</h4>
      <form
        className="kv-rest-new-token"
        onSubmit={(e) => {
          e.preventDefault();
          void rest.createToken(name, scope).then(() => setName(""));
        }}
      >
        <input
          className="kv-rest-token-name"
          aria-label={t("settings:restApi.tokenNameLabel")}
          placeholder={t("settings:restApi.tokenNamePlaceholder")}
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <select className="kv-rest-token-scope" aria-label={t("settings:restApi.colScope")} value={scope} onChange={(e) => setScope(e.target.value as TokenScope)}>
          {TOKEN_SCOPES.map((k) => (
            <option key={k} value={k}>
              {t(scopeKey(k))}
            </option>
          ))}
        </select>
        <button type="submit" className="kv-rest-create" disabled={r.busy || !name.trim()}>
          {t("settings:restApi.createToken")}
        </button>
      </form>
      <table className="kv-rest-tokens">
        <thead>
          <tr>
            <th>{t("settings:restApi.colName")}</th>
            <th>{t("settings:restApi.colScope")}</th>
            <th>{t("settings:restApi.colCreated")}</th>
            <th>{t("settings:restApi.colLastUsed")}</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {r.tokens.map((k) => (
            <tr key={k.id} data-id={k.id} data-revoked={k.revokedAt ? "true" : "false"}>
              <td className="kv-rest-token-name-cell">{k.name}</td>
              <td className="kv-rest-token-scope-cell" data-scope={k.scope}>{t(scopeKey(k.scope))}</td>
              <td className="kv-rest-token-created">{formatDateTime((key, v) => t(key, v ?? {}), k.createdAt)}</td>
              <td className="kv-rest-token-used">{k.lastUsedAt ? formatDateTime((key, v) => t(key, v ?? {}), k.lastUsedAt) : t("settings:restApi.neverUsed")}</td>
              <td>
                {k.revokedAt ? (
                  t("settings:restApi.revoked")
                ) : (
                  <button type="button" className="kv-rest-revoke" disabled={r.busy} onClick={() => rest.askRevoke(k.id)}>
                    {t("settings:restApi.revoke")}
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {r.created && (
        <div className="kv-modal" role="dialog" aria-modal="true" aria-label={t("settings:restApi.tokenTitle")}>
          <div className="kv-modal-body kv-rest-created">
            <p>{t("settings:restApi.copyHint")}</p>
            <code className="kv-rest-created-token">{r.created.token}</code>{" "}
            <button type="button" className="kv-rest-copy" onClick={() => void rest.copyCreated()}>
              {t("settings:mcp.copy")}
            </button>
            <button type="button" className="kv-rest-created-close" onClick={() => rest.closeCreated()}>
              {t(r.createdCopied ? "settings:restApi.copyClose" : "common:action.close")}
            </button>
          </div>
        </div>
      )}
      {r.consent && (
        <ConfirmDialog
          title={t("settings:restApi.consent.title")}
          className="kv-modal-body kv-rest-consent"
          cancelLabel={t("settings:restApi.consent.cancel")}
          confirmLabel={t("settings:restApi.consent.confirm")}
          confirmClassName="kv-rest-consent-confirm"
          onCancel={() => rest.cancelConsent()}
          onConfirm={() => void rest.confirmConsent()}
        >
          <p>{t("settings:restApi.consent.body")}</p>
          <ul>
            <li>{t("settings:restApi.consent.noModify")}</li>
            <li>{t("settings:restApi.consent.canCreate")}</li>
            <li>{t("settings:restApi.consent.logs")}</li>
          </ul>
        </ConfirmDialog>
      )}
      {r.bindDialog && <BindDialogBox choice={rest} typed={r.bindDialog.typed} keys="restApi" classPrefix="kv-rest-bind" />}
      {r.revokeConfirm && (
        <ConfirmDialog
          title={t("settings:restApi.revokeConfirm.title", { name: r.revokeConfirm.name })}
          className="kv-modal-body kv-rest-revoke-confirm"
          role="alertdialog"
          cancelLabel={t("settings:restApi.revokeConfirm.cancel")}
          confirmLabel={t("settings:restApi.revokeConfirm.confirm")}
          confirmClassName="kv-rest-revoke-confirm-button"
          onCancel={() => rest.cancelRevoke()}
          onConfirm={() => void rest.confirmRevoke()}
        >
          <p>{t("settings:restApi.revokeConfirm.body")}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

const BIND_TEXTS = {
  mcp: { title: "settings:mcp.bindConfirm.title", body: "settings:mcp.bindConfirm.body" },
  restApi: { title: "settings:restApi.bindConfirm.title", body: "settings:restApi.bindConfirm.body" },
} as const;

/** The confirmation of a public bind: the confirm button waits for the exact word. */
function BindDialogBox({ choice, typed, keys, classPrefix }: {
  choice: Pick<McpController | RestController, "cancelBind" | "confirmBind" | "typePhrase">;
  typed: string;
  keys: "mcp" | "restApi";
  classPrefix: string;
}) {
  const { t } = useTranslation();
  const texts = BIND_TEXTS[keys];
  return (
    <ConfirmDialog
      title={t(texts.title)}
      className={`kv-modal-body ${classPrefix}-confirm`}
      cancelLabel={t("settings:confirmPhrase.cancel")}
      confirmLabel={t("settings:confirmPhrase.confirm")}
      confirmClassName={`${classPrefix}-confirm-button`}
      confirmDisabled={!phraseMatches(typed)}
      onCancel={() => choice.cancelBind()}
      onConfirm={() => void choice.confirmBind()}
    >
      <p>{t(texts.body)}</p>
      <p>{t("settings:confirmPhrase.typePhrase", { phrase: BIND_CONFIRM_WORD })}</p>
      <input className={`${classPrefix}-phrase`} aria-label={t("settings:confirmPhrase.inputLabel")} value={typed} onChange={(e) => choice.typePhrase(e.target.value)} />
    </ConfirmDialog>
  );
}
