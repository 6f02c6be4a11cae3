// The AI tab's local endpoints, user-defined providers and the administrator's call logs, drawn
// from an AiLocalController; each list of the user-defined providers is handed to the tab,
// whose default provider and keys are chosen from it.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { formatDateTime } from "../../i18n/dateTime";
import type { Invoke } from "../../ipc/commands";
import type { AiSettings, CustomProviderConfig, LocalModelProbe } from "../../ipc/generated/commands";
import type { Translate } from "../../shared/controller";
import { useToasts } from "../../shared/toasts";
import { ErrorDetails } from "../../shared/ErrorDetails";
import { AiLocalController, filterLogs, probeFailureOf, type LocalKind } from "./aiLocal";

const SECTION: Record<LocalKind, string> = { ollama: "ai:ollamaSection", lmstudio: "ai:lmStudioSection" };

function probeStatus(kind: LocalKind, probe: LocalModelProbe | null, t: Translate): string {
  if (!probe) return "";
  if (probe.error_kind === "auth_required") return t("ai:lmStudioSection.authRequired");
  if (probe.error_kind === "endpoint_changed") return t("ai:lmStudioSection.endpointChanged");
  if (probe.error_kind === "keychain_unavailable") return t("ai:lmStudioSection.keychainUnavailable");
  if (probe.available) return t(`${SECTION[kind]}.connected`);
  // Named with the address asked, so that a teacher sees it was the one set, not a default.
  return probe.endpoint ? t(`${SECTION[kind]}.notDetectedAt`, { endpoint: probe.endpoint }) : t(`${SECTION[kind]}.notDetected`);
}

/** Why a server was not detected, as its probe answered, in Chinese (the HTTP library's own
 *  words go behind the details); none when it says nothing more. */
function probeReason(kind: LocalKind, probe: LocalModelProbe | null, t: Translate): string | null {
  if (!probe || probe.available || probe.error_kind || !probe.error) return null;
  const failure = probeFailureOf(probe.error);
  const why = t(`ai:localProbe.${failure.kind}`, failure.kind === "status" ? { status: failure.status } : {});
  return t(`${SECTION[kind]}.notDetectedReason`, { error: why });
}

function LocalSection({ kind, local, onSaved, tokenConfigured }: { kind: LocalKind; local: AiLocalController; onSaved: (s: AiSettings) => void; tokenConfigured?: boolean }) {
  const { t } = useTranslation();
  const s = useSyncExternalStore(local.subscribe, local.state, local.state);
  const [typed, setTyped] = useState(local.endpoint(kind));
  const probe = s.probes[kind];
  const reason = probeReason(kind, probe, t);
  return (
    <section className="kv-ai-local" data-kind={kind} data-available={probe ? String(probe.available) : undefined}>
      <h4>{t(`${SECTION[kind]}.title`)}</h4>
      <p className="kv-ai-local-status">{probeStatus(kind, probe, t)}</p>
      {reason && <p className="kv-hint kv-ai-local-reason">{reason}</p>}
      {reason && probe?.error && <ErrorDetails className="kv-ai-local-reason-details" text={probe.error} />}
      {probe?.error_kind === "auth_required" && <p className="kv-hint kv-ai-local-auth-hint">{t(tokenConfigured ? "ai:lmStudioSection.authRejectedHint" : "ai:lmStudioSection.authHint")}</p>}
      {probe?.error_kind === "endpoint_changed" && <p className="kv-hint">{t("ai:lmStudioSection.endpointChangedHint")}</p>}
      {probe?.error_kind === "keychain_unavailable" && <p className="kv-hint">{t("ai:lmStudioSection.keychainUnavailableHint")}</p>}
      <input
        className="kv-ai-local-endpoint"
        aria-label={t(`${SECTION[kind]}.endpointAria`)}
        value={typed}
        placeholder={probe?.endpoint ?? ""}
        onChange={(e) => setTyped(e.target.value)}
        onBlur={async () => {
          const next = await local.saveEndpoint(kind, typed);
          if (next) onSaved(next);
        }}
      />
      <button type="button" className="kv-ai-local-detect" disabled={s.detecting[kind]} aria-busy={s.detecting[kind]} onClick={() => void local.detect(kind, true)}>
        {t(`${SECTION[kind]}.redetect`)}
      </button>
      {kind === "lmstudio" && <LmStudioToken local={local} configured={tokenConfigured === true} />}
      {probe && probe.models.length > 0 && (
        <ul className="kv-ai-local-models">
          {probe.models.map((m) => (
            <li key={m.name} data-warn={m.warn_level}>
              <span className="kv-ai-local-model">{m.name}</span>
              {m.parameter_size ? ` ${m.parameter_size}` : ""}
              {m.warn_level === "red" && <span className="kv-hint"> {t("ai:ollama.warnRed")}</span>}
              {m.warn_level === "yellow" && <span className="kv-hint"> {t("ai:ollama.warnYellow")}</span>}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function LmStudioToken({ local, configured }: { local: AiLocalController; configured: boolean }) {
  const { t } = useTranslation();
  const s = useSyncExternalStore(local.subscribe, local.state, local.state);
  return (
    <div className="kv-ai-lmstudio-token" data-configured={String(configured)}>
      {configured && <span className="kv-ai-lmstudio-token-status">{t("ai:lmStudioSection.tokenConfigured")}</span>}{" "}
      <input
        type="password"
        className="kv-ai-lmstudio-token-input"
        aria-label={t("ai:lmStudioSection.tokenAria")}
        autoComplete="off"
        value={s.token}
        placeholder={t(configured ? "ai:lmStudioSection.tokenPlaceholderConfigured" : "ai:lmStudioSection.tokenPlaceholder")}
        onChange={(e) => local.typeToken(e.target.value)}
      />
      <button type="button" className="kv-ai-lmstudio-token-save" disabled={s.token.trim() === ""} onClick={() => void local.saveToken()}>
        {t("ai:lmStudioSection.tokenSave")}
      </button>
      {configured && (
        <>
          <button type="button" className="kv-ai-lmstudio-token-verify" onClick={() => void local.verifyToken()}>
            {t("ai:state.verify")}
          </button>
          <button type="button" className="kv-ai-lmstudio-token-clear" onClick={() => void local.clearToken()}>
            {t("ai:lmStudioSection.tokenClear")}
          </button>
        </>
      )}
    </div>
  );
}

function CustomProviders({ local }: { local: AiLocalController }) {
  const { t } = useTranslation();
  const s = useSyncExternalStore(local.subscribe, local.state, local.state);
  const [draft, setDraft] = useState({ name: "", base_url: "", model: "" });
  return (
    <section className="kv-ai-custom">
      <h4>{t("ai:cards.customProviders")}</h4>
      <p className="kv-hint">{t("ai:state.customProvidersHint")}</p>
      {s.custom.length === 0 ? (
        <p className="kv-ai-custom-empty">{t("ai:state.customProvidersEmpty")}</p>
      ) : (
        <ul>
          {s.custom.map((c) => (
            <li key={c.ident} data-ident={c.ident}>
              <strong className="kv-ai-custom-name">{c.name}</strong> <code>{c.base_url}</code> <span>{c.model}</span>{" "}
              <button type="button" className="kv-ai-custom-delete" onClick={() => void local.deleteCustom(c.ident)}>
                {t("ai:state.delete")}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="kv-ai-custom-form">
        <input className="kv-ai-custom-new-name" placeholder={t("ai:state.namePlaceholder")} value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
        <input className="kv-ai-custom-new-url" placeholder={t("ai:state.baseUrlPlaceholder")} value={draft.base_url} onChange={(e) => setDraft({ ...draft, base_url: e.target.value })} />
        <input className="kv-ai-custom-new-model" placeholder={t("ai:state.modelPlaceholder")} value={draft.model} onChange={(e) => setDraft({ ...draft, model: e.target.value })} />
        <button
          type="button"
          className="kv-ai-custom-add"
          onClick={async () => {
            if (await local.saveCustom(draft)) setDraft({ name: "", base_url: "", model: "" });
          }}
        >
          {t("ai:state.add")}
        </button>
      </div>
    </section>
  );
}

function AdminLogs({ local }: { local: AiLocalController }) {
  const { t } = useTranslation();
  const s = useSyncExternalStore(local.subscribe, local.state, local.state);
  const [filter, setFilter] = useState("");
  const rows = s.logs ? filterLogs(s.logs, filter) : null;
  return (
    <section className="kv-ai-admin-logs">
      <h4>{t("ai:adminLogs.title")}</h4>
      <p className="kv-hint">{t("ai:adminLogs.description")}</p>
      <label>
        {t("ai:adminLogs.filterLabel")}{" "}
        <input className="kv-ai-admin-filter" placeholder={t("ai:adminLogs.filterPlaceholder")} value={filter} onChange={(e) => setFilter(e.target.value)} />
      </label>
      <button type="button" className="kv-ai-admin-query" disabled={s.logsBusy} aria-busy={s.logsBusy} onClick={() => void local.queryLogs()}>
        {t(s.logs ? "ai:adminLogs.refresh" : "ai:adminLogs.query")}
      </button>
      {rows && rows.length === 0 && <p className="kv-ai-admin-empty">{t("ai:adminLogs.empty")}</p>}
      {rows && rows.length > 0 && (
        <ul className="kv-ai-admin-rows">
          {rows.map((r) => (
            <li key={r.id} data-status={r.status}>
              <span>{formatDateTime((k, v) => t(k, v ?? {}), r.ts, { seconds: true })}</span> <span>{r.user_id}</span> <span>{r.provider}</span> <span className="kv-ai-admin-model">{r.model}</span>{" "}
              <span className="kv-ai-admin-purpose">{r.purpose}</span> <span>{`${r.input_tokens}/${r.output_tokens}`}</span> <span>{r.status}</span>
              <details>
                <summary>{t("ai:adminLogs.prompt")}</summary>
                <pre>{r.prompt}</pre>
              </details>
              <details>
                <summary>{t("ai:adminLogs.response")}</summary>
                <pre>{r.response}</pre>
              </details>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function AiLocal({
  invoke,
  libPath,
  settings,
  onSaved,
  tokenConfigured,
  reload,
  onCustom,
}: {
  invoke: Invoke;
  libPath: string;
  settings: AiSettings;
  onSaved: (s: AiSettings) => void;
  tokenConfigured?: boolean;
  reload?: () => Promise<void>;
  /** Each list of the user-defined services read, with the one just deleted. */
  onCustom?: (list: CustomProviderConfig[], removed?: CustomProviderConfig) => Promise<void>;
}) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  const customRef = useRef(onCustom);
  customRef.current = onCustom;
  const local = useMemo(
    () =>
      new AiLocalController({
        invoke,
        libPath,
        settings,
        toast: toasts.push,
        t: (k, v) => t(k, v ?? {}),
        reload: () => reloadRef.current?.() ?? Promise.resolve(),
        customListed: (list, removed) => customRef.current?.(list, removed),
      }),
    // The translation is read at each message; the settings seed it once (later ones come back
    // through saveEndpoint); a new library is a new controller.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [invoke, libPath, toasts],
  );
  useEffect(() => local.track(settings), [local, settings]);
  useEffect(() => void local.load(), [local]);
  return (
    <>
      <LocalSection kind="ollama" local={local} onSaved={onSaved} />
      <LocalSection kind="lmstudio" local={local} onSaved={onSaved} tokenConfigured={tokenConfigured} />
      <CustomProviders local={local} />
      <AdminLogs local={local} />
    </>
  );
}
