// The AI tab's provider keys: for each cloud provider of the catalogue whether keys are stored
// (the back end keeps them; the page never shows one), a field for new keys one per line (a
// key pool), clearing, and testing the stored pool.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import type { AiSettingsView, Provider } from "../../ipc/generated/commands";
import { errorDetail } from "../../i18n/errorText";
import { PROVIDER_CATALOGUE, providerIdentifier } from "../../ai/modelChoice";
import { useToasts } from "../../shared/toasts";

const LOCAL: ReadonlySet<string> = new Set(["ollama", "lm_studio", "custom"]);

/** The keys a text holds: one per line, blank lines left out. */
export function keyLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

export function AiKeys({ invoke, libPath, view, reload }: { invoke: Invoke; libPath: string; view: AiSettingsView; reload: () => Promise<void> }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const [typed, setTyped] = useState<Record<string, string>>({});
  const fail = (key: string, error: unknown) => toasts.push({ level: "error", text: t(key, { error: errorDetail(error) }) });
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
              <textarea
                className="kv-ai-key-input"
                rows={2}
                value={typed[ident] ?? ""}
                placeholder={t(count > 0 ? "ai:state.keyPlaceholderStored" : "ai:providerKeys.addKey")}
                onChange={(ev) => setTyped({ ...typed, [ident]: ev.target.value })}
              />
              <button
                type="button"
                className="kv-ai-key-save"
                onClick={async () => {
                  const keys = keyLines(typed[ident] ?? "");
                  if (keys.length === 0) return;
                  try {
                    await invoke("ai_set_key", { provider, key: keys.join("\n") });
                    setTyped({ ...typed, [ident]: "" });
                    toasts.push({ level: "success", text: t("ai:toast.keysSaved", { count: keys.length }) });
                  } catch (error) {
                    fail("ai:toast.saveFailed", error);
                  }
                  await reload();
                }}
              >
                {t("ai:state.save")}
              </button>
              {count > 0 && (
                <>
                  <button
                    type="button"
                    className="kv-ai-key-verify"
                    onClick={async () => {
                      try {
                        const r = await invoke("ai_ping_key_pool", { libPath, provider, inlineKeys: null });
                        toasts.push(
                          r.passed === r.total
                            ? { level: "success", text: t("ai:toast.keyPoolPingOk", { count: r.total }) }
                            : { level: "warning", text: t("ai:toast.keyPoolPingPartial", { ok: r.passed, count: r.total }) },
                        );
                      } catch (error) {
                        fail("ai:toast.keyPingFailed", error);
                      }
                    }}
                  >
                    {t("ai:state.verify")}
                  </button>
                  <button
                    type="button"
                    className="kv-ai-key-clear"
                    onClick={async () => {
                      try {
                        await invoke("ai_clear_key", { provider });
                        toasts.push({ level: "success", text: t("ai:toast.keyCleared") });
                      } catch (error) {
                        fail("ai:toast.clearFailed", error);
                      }
                      await reload();
                    }}
                  >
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
