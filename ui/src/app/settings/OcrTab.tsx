// The OCR tab: the provider presets with the library's active one, each provider's key (kept by
// the back end, shown only as configured or not), the link to the provider's key page, and the
// switch of the active provider, which asks for a key first where the provider needs one.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import type { OcrProvider, OcrProviderPreset } from "../../ipc/generated/commands";
import { errorDetail } from "../../i18n/errorText";
import { useToasts } from "../../shared/toasts";

const same = (a: OcrProvider | null | undefined, b: OcrProvider) => !!a && a.kind === b.kind && (a.kind !== "custom" || (b.kind === "custom" && a.name === b.name));

export function OcrTab({ invoke, libPath }: { invoke: Invoke; libPath: string }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const [presets, setPresets] = useState<OcrProviderPreset[] | null>(null);
  const [active, setActive] = useState<OcrProvider | null>(null);
  const [keys, setKeys] = useState<Record<string, boolean>>({});
  const [typed, setTyped] = useState<Record<string, string>>({});
  const fail = useCallback((key: string, error: unknown) => toasts.push({ level: "error", text: t(key, { error: errorDetail(error) }) }), [toasts, t]);
  const readKeys = useCallback(
    async (list: OcrProviderPreset[]) => {
      const entries = await Promise.all(
        list.filter((p) => p.needs_api_key).map(async (p) => [p.ident, await invoke("ocr_key_get_masked", { provider: p.provider }).catch(() => false)] as const),
      );
      setKeys(Object.fromEntries(entries));
    },
    [invoke],
  );
  useEffect(() => {
    let live = true;
    Promise.all([invoke("ocr_list_presets"), invoke("ocr_settings_get", { libPath })]).then(
      ([list, settings]) => {
        if (!live) return;
        setPresets(list);
        setActive(settings.active_provider ?? null);
        void readKeys(list);
      },
      (error: unknown) => live && fail("settings:ocr.panel.loadFailed", error),
    );
    return () => {
      live = false;
    };
  }, [invoke, libPath, readKeys, fail]);
  if (!presets) return <p>{t("ai:state.loading")}</p>;
  const saveKey = async (p: OcrProviderPreset) => {
    const key = (typed[p.ident] ?? "").trim();
    if (!key) return;
    try {
      await invoke("ocr_key_set", { provider: p.provider, key });
      setTyped({ ...typed, [p.ident]: "" });
      toasts.push({ level: "success", text: t("settings:ocr.keyForm.saveSuccess") });
    } catch (error) {
      fail("settings:ocr.keyForm.saveError", error);
    }
    await readKeys(presets);
  };
  const clearKey = async (p: OcrProviderPreset) => {
    try {
      await invoke("ocr_key_clear", { provider: p.provider });
      toasts.push({ level: "success", text: t("settings:ocr.keyForm.clearSuccess") });
    } catch (error) {
      fail("settings:ocr.keyForm.clearError", error);
    }
    await readKeys(presets);
  };
  const makeActive = async (p: OcrProviderPreset) => {
    try {
      const s = await invoke("ocr_settings_set_active_provider", { libPath, provider: p.provider });
      setActive(s.active_provider ?? null);
      toasts.push({ level: "success", text: t("settings:ocr.panel.switchedTo", { name: p.label }) });
    } catch (error) {
      fail("settings:ocr.panel.saveFailed", error);
    }
  };
  return (
    <div className="kv-settings-ocr">
      <h3>{t("settings:ocr.title")}</h3>
      <p className="kv-hint">{t("settings:ocr.subtitle")}</p>
      <h4>{t("settings:ocr.panel.groupCloud")}</h4>
      <ul>
        {presets.map((p) => {
          const isActive = same(active, p.provider);
          const configured = !p.needs_api_key || keys[p.ident] === true;
          return (
            <li key={p.ident} data-provider={p.ident} data-active={isActive}>
              <strong>{p.label}</strong> <span className="kv-hint">{p.region}</span>{" "}
              <span className="kv-ocr-status">
                {t(isActive ? "settings:ocr.panel.statusActive" : configured ? "settings:ocr.panel.statusConfigured" : "settings:ocr.panel.statusUnconfigured")}
              </span>
              {p.note && <p className="kv-hint">{p.note}</p>}
              {p.needs_api_key && (
                <div className="kv-ocr-key">
                  <input
                    type="password"
                    className="kv-ocr-key-input"
                    value={typed[p.ident] ?? ""}
                    placeholder={t(keys[p.ident] ? "settings:ocr.panel.keyPlaceholderConfigured" : "settings:ocr.keyForm.savePlaceholder")}
                    onChange={(e) => setTyped({ ...typed, [p.ident]: e.target.value })}
                  />
                  <button type="button" className="kv-ocr-key-save" onClick={() => void saveKey(p)}>
                    {t("settings:ocr.keyForm.save")}
                  </button>
                  {keys[p.ident] && (
                    <button type="button" className="kv-ocr-key-clear" onClick={() => void clearKey(p)}>
                      {t("settings:ocr.keyForm.clear")}
                    </button>
                  )}
                  <button type="button" className="kv-ocr-key-link" onClick={() => invoke("open_provider_key_url", { provider: p.ident }).catch((e: unknown) => toasts.push({ level: "error", text: errorDetail(e) }))}>
                    {t("settings:ocr.keyForm.getApiKey")}
                  </button>
                  {p.provider.kind === "mathpix" && <p className="kv-hint">{t("settings:ocr.keyForm.mathpixHint")}</p>}
                </div>
              )}
              {!isActive && (
                <button type="button" className="kv-ocr-set-active" disabled={!configured} title={configured ? undefined : t("settings:ocr.panel.activateHint")} onClick={() => void makeActive(p)}>
                  {t("settings:ocr.panel.setActive")}
                </button>
              )}
              {isActive && <p className="kv-hint">{t("settings:ocr.panel.activeNote")}</p>}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
