// The AI tab's provider keys: for each cloud provider of the catalogue whether keys are stored
// (the back end keeps them; the page never shows one), a field for new keys one per line (a
// key pool), clearing, and testing the stored pool. The state and the calls are the controller's
// (./keyPool); this view draws them.
import { useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import type { AiSettingsView, Provider } from "../../ipc/generated/commands";
import { PROVIDER_CATALOGUE, providerIdentifier } from "../../ai/modelChoice";
import { useToasts } from "../../shared/toasts";
import { useController } from "../../shared/useController";
import { AiKeysController, type AiKeysDeps } from "./keyPool";

const LOCAL: ReadonlySet<string> = new Set(["ollama", "lm_studio", "custom"]);

export function AiKeys({ invoke, libPath, view, reload, onMilmEndpoint }: { invoke: Invoke; libPath: string; view: AiSettingsView; reload: () => Promise<void>; onMilmEndpoint?: (text: string) => void }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const deps: AiKeysDeps = { invoke, libPath, reload, toast: toasts.push, t: (k, v) => t(k, v ?? {}) };
  const c = useController((d: AiKeysDeps) => new AiKeysController(d), deps);
  const { typed } = useSyncExternalStore(c.subscribe, c.state, c.state);
  const entries = PROVIDER_CATALOGUE.filter((e) => !LOCAL.has(e.kind));
  return (
    <section className="kv-ai-keys">
      <h4>{t("ai:cards.keys")}</h4>
      <ul>
        {entries.map((e) => {
          const provider = { kind: e.kind } as Provider;
          const ident = providerIdentifier(provider);
          const count = view.key_counts[ident] ?? (view.keys_present[ident] ? 1 : 0);
          const status = view.key_errors[ident] ? t("ai:state.keyCorrupted") : count > 1 ? t("ai:state.keysStored", { count }) : count === 1 ? t("ai:state.keyStored") : t("ai:state.keyMissing");
          return (
            <li key={ident} data-provider={ident}>
              <strong>{e.label}</strong> <span className="kv-ai-key-status">{status}</span>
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
              {e.kind === "mi_lm" && onMilmEndpoint && <MilmEndpoint stored={view.settings.milm_endpoint ?? ""} onSave={onMilmEndpoint} />}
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
