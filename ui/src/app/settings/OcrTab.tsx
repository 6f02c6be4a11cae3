// The OCR tab: the provider presets with the library's active one, each provider's key (kept by
// the back end, shown only as configured or not), the link to the provider's key page, and the
// switch of the active provider, which asks for a key first where the provider needs one. The
// state and the calls are the controller's (./ocr); this view draws them.
import { useEffect, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import { useToasts } from "../../shared/toasts";
import { useController } from "../../shared/useController";
import { OcrController, presetConfigured, presetNoteKey, sameOcrProvider, type OcrDeps } from "./ocr";

export function OcrTab({ invoke, libPath }: { invoke: Invoke; libPath: string }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const deps: OcrDeps = { invoke, libPath, toast: toasts.push, t: (k, v) => t(k, v ?? {}) };
  const c = useController((d: OcrDeps) => new OcrController(d), deps);
  const { presets, active, keys, typed } = useSyncExternalStore(c.subscribe, c.state, c.state);
  // Read again on a change of language too, which redraws the tab.
  useEffect(() => void c.load(), [c, invoke, libPath, t]);
  if (!presets) return <p>{t("ai:state.loading")}</p>;
  return (
    <div className="kv-settings-ocr">
      <h3>{t("settings:ocr.title")}</h3>
      <p className="kv-hint">{t("settings:ocr.subtitle")}</p>
      <h4>{t("settings:ocr.panel.groupCloud")}</h4>
      <ul>
        {presets.map((p) => {
          const isActive = sameOcrProvider(active, p.provider);
          const configured = presetConfigured(p, keys);
          const noteKey = presetNoteKey(p);
          return (
            <li key={p.ident} data-provider={p.ident} data-active={isActive}>
              <strong>{p.label}</strong> <span className="kv-hint">{p.region}</span>{" "}
              <span className="kv-ocr-status">
                {t(isActive ? "settings:ocr.panel.statusActive" : configured ? "settings:ocr.panel.statusConfigured" : "settings:ocr.panel.statusUnconfigured")}
              </span>
              {noteKey ? <p className="kv-hint kv-ocr-note">{t(noteKey)}</p> : p.note && <p className="kv-hint kv-ocr-note">{p.note}</p>}
              {p.needs_api_key && (
                <div className="kv-ocr-key">
                  <input
                    type="password"
                    className="kv-ocr-key-input"
                    value={typed[p.ident] ?? ""}
                    placeholder={t(keys[p.ident] ? "settings:ocr.panel.keyPlaceholderConfigured" : "settings:ocr.keyForm.savePlaceholder")}
                    onChange={(e) => c.type(p.ident, e.target.value)}
                  />
                  <button type="button" className="kv-ocr-key-save" onClick={() => void c.saveKey(p)}>
                    {t("settings:ocr.keyForm.save")}
                  </button>
                  {keys[p.ident] && (
                    <button type="button" className="kv-ocr-key-clear" onClick={() => void c.clearKey(p)}>
                      {t("settings:ocr.keyForm.clear")}
                    </button>
                  )}
                  <button type="button" className="kv-ocr-key-link" onClick={() => void c.openKeyPage(p)}>
                    {t("settings:ocr.keyForm.getApiKey")}
                  </button>
                  {p.provider.kind === "mathpix" && <p className="kv-hint">{t("settings:ocr.keyForm.mathpixHint")}</p>}
                </div>
              )}
              {!isActive && (
                <button type="button" className="kv-ocr-set-active" disabled={!configured} title={configured ? undefined : t("settings:ocr.panel.activateHint")} onClick={() => void c.makeActive(p)}>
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
