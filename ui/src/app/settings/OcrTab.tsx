// The OCR tab: the cloud presets with the library's active one, the library's own services
// (added, changed and deleted here), each provider's key (kept by the back end, shown only as
// configured or not), the link to the provider's key page, and the switch of the active
// provider, which asks for a key first where the provider needs one. The state and the calls
// are the controller's (./ocr); this view draws them.
import { useEffect, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import type { OcrApiFormat, OcrProviderPreset } from "../../ipc/generated/commands";
import { LOCAL_MINERU } from "../../screens/import/reviewPaneLogic";
import { useToasts } from "../../shared/toasts";
import { useController } from "../../shared/useController";
import { ConfirmDialog } from "./ConfirmDialog";
import { customEntry, OcrController, presetConfigured, presetNoteKey, sameOcrProvider, type CustomForm, type OcrDeps } from "./ocr";

export function OcrTab({ invoke, libPath }: { invoke: Invoke; libPath: string }) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const deps: OcrDeps = { invoke, libPath, toast: toasts.push, t: (k, v) => t(k, v ?? {}) };
  const c = useController((d: OcrDeps) => new OcrController(d), deps);
  const { presets, custom, active, keys, typed, form, confirmDelete, busy, unavailable } = useSyncExternalStore(c.subscribe, c.state, c.state);
  // Read again on a change of language too, which redraws the tab.
  useEffect(() => void c.load(), [c, invoke, libPath, t]);
  if (!presets) return <p className={unavailable ? "kv-ocr-unavailable" : undefined}>{t(unavailable ? "settings:ocr.emptyFeature" : "ai:state.loading")}</p>;
  const cloud = presets.filter((p) => p.execution === "cloud");
  return (
    <div className="kv-settings-ocr">
      <h3>{t("settings:tabs.ocr")}</h3>
      <p className="kv-hint">{t("settings:ocr.subtitle")}</p>
      <h4>{t("settings:ocr.panel.groupCloud")}</h4>
      <ul>
        {cloud.map((p) => {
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
                  <KeyState stored={keys[p.ident] === true} />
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
      <h4>{t("settings:ocr.panel.groupCustom")}</h4>
      <p className="kv-hint">{t("settings:ocr.panel.customHint")}</p>
      <ul className="kv-ocr-custom">
        {custom.length === 0 && <li className="kv-ocr-no-custom">{t("settings:ocr.panel.noCustom")}</li>}
        {custom.map((entry) => {
          const p = customEntry(entry);
          const isActive = sameOcrProvider(active, p.provider);
          return (
            <li key={p.ident} data-provider={p.ident} data-active={isActive}>
              <strong className="kv-ocr-custom-name">{entry.name}</strong> <span className="kv-ocr-custom-url">{entry.base_url}</span>{" "}
              <span className="kv-ocr-status">{t(isActive ? "settings:ocr.panel.statusActive" : "settings:ocr.panel.statusConfigured")}</span>
              <div className="kv-ocr-key">
                <input
                  type="password"
                  className="kv-ocr-key-input"
                  value={typed[p.ident] ?? ""}
                  placeholder={t(keys[p.ident] ? "settings:ocr.panel.keyPlaceholderConfigured" : "settings:ocr.panel.keyPlaceholderEmpty")}
                  onChange={(e) => c.type(p.ident, e.target.value)}
                />
                <KeyState stored={keys[p.ident] === true} />
                <button type="button" className="kv-ocr-key-save" onClick={() => void c.saveKey(p)}>
                  {t("settings:ocr.keyForm.save")}
                </button>
                {keys[p.ident] && (
                  <button type="button" className="kv-ocr-key-clear" onClick={() => void c.clearKey(p)}>
                    {t("settings:ocr.keyForm.clear")}
                  </button>
                )}
              </div>
              {form?.ident === p.ident ? (
                <ServiceForm form={form} formats={cloud} busy={busy} c={c} />
              ) : (
                <button type="button" className="kv-ocr-custom-edit" onClick={() => c.startEdit(entry)}>
                  {t("settings:ocr.panel.expandSettings")}
                </button>
              )}{" "}
              <button type="button" className="kv-ocr-custom-delete" disabled={busy} onClick={() => c.askDelete(entry)}>
                {t("settings:ocr.panel.delete")}
              </button>{" "}
              {isActive ? (
                <p className="kv-hint">{t("settings:ocr.panel.activeNote")}</p>
              ) : (
                <button type="button" className="kv-ocr-set-active" onClick={() => void c.makeActive(p)}>
                  {t("settings:ocr.panel.setActive")}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {form && form.ident === null ? (
        <ServiceForm form={form} formats={cloud} busy={busy} c={c} />
      ) : (
        <p>
          <button type="button" className="kv-ocr-add-custom" onClick={() => c.startAdd()}>
            {t("settings:ocr.panel.addCustom")}
          </button>{" "}
          {!custom.some((e) => e.name === LOCAL_MINERU) && (
            <button type="button" className="kv-ocr-add-local-mineru" onClick={() => c.startAdd(LOCAL_MINERU)}>
              {t("settings:ocr.panel.addLocalMineru")}
            </button>
          )}
        </p>
      )}
      {confirmDelete && (
        <ConfirmDialog
          title={t("settings:ocr.panel.deleteConfirmTitle", { name: confirmDelete.name })}
          className="kv-ocr-delete-confirm"
          role="alertdialog"
          cancelLabel={t("settings:ocr.panel.cancel")}
          confirmLabel={t("settings:ocr.panel.delete")}
          confirmClassName="kv-ocr-delete-go"
          onCancel={() => c.cancelDelete()}
          onConfirm={() => void c.deleteCustom()}
        >
          <p>{t("settings:ocr.panel.deleteConfirmBody")}</p>
          {c.isActive(confirmDelete) && <p className="kv-ocr-delete-active">{t("settings:ocr.panel.deleteConfirmActive", { fallback: c.defaultPreset()?.label ?? "" })}</p>}
        </ConfirmDialog>
      )}
    </div>
  );
}

/** Whether a key is stored for the provider: all the page ever knows of it. */
function KeyState({ stored }: { stored: boolean }) {
  const { t } = useTranslation();
  return <span className="kv-ocr-key-state">{t(stored ? "settings:ocr.keyForm.configured" : "settings:ocr.keyForm.notConfigured")}</span>;
}

/** The protocols a service of the user's may speak, named by the preset that speaks each. */
function formatChoices(cloud: readonly OcrProviderPreset[]): { format: OcrApiFormat; label: string }[] {
  const out: { format: OcrApiFormat; label: string }[] = [];
  for (const p of cloud) if (!out.some((o) => o.format === p.api_format)) out.push({ format: p.api_format, label: p.label });
  return out;
}

/** The form of a new service, or of one changed (its name fixed). */
function ServiceForm({ form, formats, busy, c }: { form: CustomForm; formats: readonly OcrProviderPreset[]; busy: boolean; c: OcrController }) {
  const { t } = useTranslation();
  const adding = form.ident === null;
  return (
    <form
      className="kv-ocr-custom-form"
      onSubmit={(e) => {
        e.preventDefault();
        void c.saveForm();
      }}
    >
      <input
        className="kv-ocr-custom-name-input"
        value={form.name}
        readOnly={!adding}
        placeholder={t("settings:ocr.panel.namePlaceholder")}
        aria-label={t("settings:ocr.panel.namePlaceholder")}
        onChange={(e) => c.editForm({ name: e.target.value })}
      />
      <input
        className="kv-ocr-custom-url-input"
        value={form.baseUrl}
        placeholder={t("settings:ocr.panel.baseUrlPlaceholder")}
        aria-label={t("settings:ocr.panel.baseUrlPlaceholder")}
        onChange={(e) => c.editForm({ baseUrl: e.target.value })}
      />
      <select className="kv-ocr-custom-format" value={form.format} onChange={(e) => c.editForm({ format: e.target.value as OcrApiFormat })}>
        {formatChoices(formats).map((f) => (
          <option key={f.format} value={f.format}>
            {f.label}
          </option>
        ))}
      </select>
      {adding && (
        <input
          type="password"
          className="kv-ocr-custom-key-input"
          value={form.key}
          placeholder={t("settings:ocr.panel.keyPlaceholderEmpty")}
          aria-label={t("settings:ocr.panel.keyPlaceholderEmpty")}
          onChange={(e) => c.editForm({ key: e.target.value })}
        />
      )}
      <button type="submit" className="kv-ocr-custom-save" disabled={busy}>
        {t("settings:ocr.keyForm.save")}
      </button>
      <button type="button" className="kv-ocr-custom-cancel" onClick={() => c.cancelForm()}>
        {t("settings:ocr.panel.cancel")}
      </button>
    </form>
  );
}
