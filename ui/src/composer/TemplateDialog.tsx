// The template dialog: create a template (its id new) or edit one (its id fixed). The first
// broken rule is shown in the dialog; a failed save stays in the dialog too.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand } from "../shared/backend";
import { errorDetail } from "../i18n/errorText";
import { chooseScenario, SCENARIO_DEFAULTS, templateFormError, type Scenario, type TemplateForm } from "../model/examPlan";

const VARIANTS = ["student", "teacher", "answersOnly", "mixed"] as const;
const PRESETS = ["standard", "compact", "minimal"] as const;

export function TemplateDialog(props: { libraryRoot: string; creating: boolean; initial: TemplateForm; existingIds: string[]; onSaved: (id: string) => void; onCancel: () => void }) {
  const { t } = useTranslation();
  const [form, setForm] = useState<TemplateForm>(props.initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const wire = form.wire;
  const set = (patch: Partial<TemplateForm["wire"]>) => setForm((f) => ({ ...f, wire: { ...f.wire, ...patch } }));

  const save = async () => {
    const broken = templateFormError(form, props.creating, props.existingIds);
    if (broken) {
      setError(t(broken));
      return;
    }
    setBusy(true);
    try {
      const body = { ...wire, rawPreamble: wire.rawPreamble ? wire.rawPreamble : null, name: wire.name ? wire.name : null };
      await invokeCommand("save_exam_template", { libraryRoot: props.libraryRoot, id: form.id, wire: body, ...(props.creating ? { createOnly: true } : {}) });
      props.onSaved(form.id);
    } catch (e) {
      setError(t("exam:templateSelector.saveFailed", { error: errorDetail(e) }));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="kv-composer-modal" role="dialog" aria-modal="true" aria-label={t(props.creating ? "exam:templateSelector.dialogCreate" : "exam:templateSelector.dialogEdit")} data-testid="template-dialog">
      <h3>{t(props.creating ? "exam:templateSelector.dialogCreate" : "exam:templateSelector.dialogEdit")}</h3>
      <label>
        {t("exam:templateSelector.id")}
        <input data-testid="template-id" value={form.id} disabled={!props.creating} onChange={(e) => setForm((f) => ({ ...f, id: e.target.value }))} />
      </label>
      <label>
        {t("exam:templateSelector.name")}
        <input data-testid="template-name" value={wire.name ?? ""} onChange={(e) => set({ name: e.target.value })} />
      </label>
      <label>
        {t("exam:templateSelector.scenario")}
        <select data-testid="template-scenario" value={wire.scenario ?? ""} onChange={(e) => setForm((f) => ({ ...f, wire: chooseScenario(f.wire, (e.target.value || null) as Scenario | null) }))}>
          <option value="">{t("exam:templateSelector.scenarioNone")}</option>
          {Object.keys(SCENARIO_DEFAULTS).map((s) => (
            <option key={s} value={s}>
              {t(`exam:templateSelector.scenarios.${s}.name`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("exam:templateSelector.defaultVariant")}
        <select value={wire.defaultVariant ?? ""} onChange={(e) => set({ defaultVariant: (e.target.value || null) as TemplateForm["wire"]["defaultVariant"] })}>
          <option value="">—</option>
          {VARIANTS.map((v) => (
            <option key={v} value={v}>
              {t(`exam:metaForm.variant.${v === "answersOnly" ? "answer" : v}`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("exam:templateSelector.defaultTitlePreset")}
        <select value={wire.titlePreset ?? ""} onChange={(e) => set({ titlePreset: (e.target.value || null) as TemplateForm["wire"]["titlePreset"] })}>
          <option value="">—</option>
          {PRESETS.map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("exam:templateSelector.paper")}
        <select data-testid="template-paper" value={wire.paper ?? "a4"} onChange={(e) => set({ paper: e.target.value })}>
          <option value="a4">A4</option>
          <option value="a3">A3</option>
        </select>
      </label>
      <label>
        {t("exam:templateSelector.zihao")}
        <input data-testid="template-zihao" value={wire.zihao ?? ""} onChange={(e) => set({ zihao: e.target.value })} />
      </label>
      <label>
        <input type="checkbox" checked={wire.sealline ?? false} onChange={(e) => set({ sealline: e.target.checked })} />
        {t("exam:templateSelector.sealline")}
      </label>
      <label>
        {t("exam:templateSelector.rawPreamble")}
        <textarea data-testid="template-preamble" rows={5} value={wire.rawPreamble ?? ""} onChange={(e) => set({ rawPreamble: e.target.value })} />
      </label>
      {error ? (
        <div className="kv-composer-error" data-testid="template-error">
          {error}
        </div>
      ) : null}
      <div className="kv-composer-row">
        <button type="button" data-testid="template-save" disabled={busy} onClick={() => void save()}>
          {t("exam:templateSelector.save")}
        </button>
        <button type="button" onClick={props.onCancel}>
          {t("exam:templateSelector.cancel")}
        </button>
      </div>
    </div>
  );
}
