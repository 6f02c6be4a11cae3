// The AI tab's provider keys: for each cloud provider of the catalogue and each user-defined
// service of the library whether keys are stored (the back end keeps them; the page never shows
// one), a field for new keys one per line (a key pool), clearing, and testing the stored pool.
// A service's keys go only to its own address, which the row names: the back end binds them to
// it at their first use. The state and the calls are the controller's (./keyPool); this view
// draws them.
import { useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import type { AiSettingsView, CustomProviderConfig, Provider } from "../../ipc/generated/commands";
import { PROVIDER_CATALOGUE, providerIdentifier } from "../../ai/modelChoice";
import { useToasts } from "../../shared/toasts";
import { useController } from "../../shared/useController";
import { customChoices, customProvider } from "./aiSettings";
import { AiKeysController, type AiKeysDeps } from "./keyPool";

const LOCAL: ReadonlySet<string> = new Set(["ollama", "lm_studio", "custom"]);

/** One row of the keys: whose keys, by the name the teacher knows, and where a user-defined
 *  service's keys are sent. */
interface KeyRow {
  provider: Provider;
  ident: string;
  label: string;
  endpoint?: string;
}

/** The catalogue's cloud providers, then the user-defined services, each identity once. */
function keyRows(custom: readonly CustomProviderConfig[]): KeyRow[] {
  const rows: KeyRow[] = PROVIDER_CATALOGUE.filter((e) => !LOCAL.has(e.kind)).map((e) => {
    const provider = { kind: e.kind } as Provider;
    return { provider, ident: providerIdentifier(provider), label: e.label };
  });
  for (const c of customChoices(custom)) rows.push({ provider: customProvider(c), ident: c.ident, label: c.name, endpoint: c.base_url });
  return rows;
}

export function AiKeys({
  invoke,
  libPath,
  view,
  custom = [],
  reload,
  onMilmEndpoint,
}: {
  invoke: Invoke;
  libPath: string;
  view: AiSettingsView;
  /** The library's user-defined services. */
  custom?: readonly CustomProviderConfig[];
  reload: () => Promise<void>;
  onMilmEndpoint?: (text: string) => void;
}) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const deps: AiKeysDeps = { invoke, libPath, reload, toast: toasts.push, t: (k, v) => t(k, v ?? {}) };
  const c = useController((d: AiKeysDeps) => new AiKeysController(d), deps);
  const { typed } = useSyncExternalStore(c.subscribe, c.state, c.state);
  return (
    <section className="kv-ai-keys">
      <h4>{t("ai:cards.keys")}</h4>
      <ul>
        {keyRows(custom).map(({ provider, ident, label, endpoint }) => {
          const count = view.key_counts[ident] ?? (view.keys_present[ident] ? 1 : 0);
          const status = view.key_errors[ident] ? t("ai:state.keyCorrupted") : count > 1 ? t("ai:state.keysStored", { count }) : count === 1 ? t("ai:state.keyStored") : t("ai:state.keyMissing");
          return (
            <li key={ident} data-provider={ident} data-custom={endpoint !== undefined ? "true" : undefined}>
              <strong>{label}</strong> <span className="kv-ai-key-status">{status}</span>
              {endpoint !== undefined && (
                <p className="kv-hint kv-ai-key-endpoint">
                  {t("ai:providerKeys.customEndpoint", { url: endpoint })}
                </p>
              )}
              {count > 1 && !view.key_errors[ident] && <p className="kv-hint kv-ai-key-pool-hint">{t("ai:providerKeys.multiKeyHint", { count })}</p>}
              <textarea
                className="kv-ai-key-input"
                rows={2}
                value={typed[ident] ?? ""}
                placeholder={t(count > 0 ? "ai:state.keyPlaceholderStored" : "ai:providerKeys.addKey")}
                onChange={(ev) => c.type(ident, ev.target.value)}
              />
              <button type="button" className="kv-ai-key-save" onClick={() => void c.save(provider)}>
                {t("ai:state.save")}
              </button>
              {provider.kind === "mi_lm" && onMilmEndpoint && <MilmEndpoint stored={view.settings.milm_endpoint ?? ""} onSave={onMilmEndpoint} />}
              {count > 0 && (
                <>
                  <button type="button" className="kv-ai-key-verify" onClick={() => void c.verify(provider)}>
                    {t("ai:state.verify")}
                  </button>
                  <button type="button" className="kv-ai-key-clear" onClick={() => void c.clear(provider)}>
                    {t("ai:state.clear")}
                  </button>
                </>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

/** MiMo's own address (an OpenAI-compatible service), stored when the field is left. */
function MilmEndpoint({ stored, onSave }: { stored: string; onSave: (text: string) => void }) {
  const { t } = useTranslation();
  const [typed, setTyped] = useState(stored);
  return (
    <label className="kv-ai-milm-endpoint">
      {t("ai:milmEndpoint.title")}{" "}
      <input className="kv-ai-milm-endpoint-input" value={typed} placeholder={t("ai:milmEndpoint.placeholder")} onChange={(e) => setTyped(e.target.value)} onBlur={() => onSave(typed)} />
      <span className="kv-hint"> {t("ai:milmEndpoint.description")}</span>
    </label>
  );
}
