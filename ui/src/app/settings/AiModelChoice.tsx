// The AI tab's default model: automatic, one of the offered models (the recommended ones marked,
// then those the provider lists or a local server has loaded), or a model typed by name; the
// list's age, staleness and failures, and its refresh. Drawn from a ModelListController
// (./modelList); the choice itself is stored by the tab's settings controller.
import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import type { AiSettingsView } from "../../ipc/generated/commands";
import { providerIdentifier } from "../../ai/modelChoice";
import { useController } from "../../shared/useController";
import { isStale, modelOptions, ModelListController, statusLine, type ModelListDeps } from "./modelList";

/** How often the list's age is read again while the tab is open. */
const AGE_TICK_MS = 30_000;

export interface AiModelChoiceProps {
  invoke: Invoke;
  libPath: string;
  view: AiSettingsView;
  /** The model field as typed. */
  model: string;
  onEdit: (text: string) => void;
  onCommit: () => void;
  /** Stores a model of the list (null: automatic). */
  onChoose: (model: string | null) => void;
}

export function AiModelChoice({ invoke, libPath, view, model, onEdit, onCommit, onChoose }: AiModelChoiceProps) {
  const { t, i18n } = useTranslation();
  const deps: ModelListDeps = { invoke, libPath, t: (k, v) => t(k, v ?? {}) };
  const c = useController((d: ModelListDeps) => new ModelListController(d), deps);
  const s = useSyncExternalStore(c.subscribe, c.state, c.state);
  const settings = view.settings;
  const ident = providerIdentifier(settings.default_provider);
  const hasKey = (view.key_counts[ident] ?? 0) > 0 || view.keys_present[ident] === true;
  // A new provider (or library) is a new list; a key stored later is asked with at the refresh.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => void c.load(settings, hasKey), [c, libPath, ident]);
  // The age the line gives follows the clock while the tab stays open.
  const [, tick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => tick((n) => n + 1), AGE_TICK_MS);
    return () => clearInterval(timer);
  }, []);
  const now = Math.floor(Date.now() / 1000);
  const options = modelOptions(settings.default_provider, s.models);
  const selected = settings.selected_model ?? null;
  const status = statusLine(s, now, deps.t, i18n.language);
  return (
    <section className="kv-ai-model-choice" data-provider={ident} aria-busy={s.busy}>
      <label>
        {t("ai:defaultModel.label")}{" "}
        <input className="kv-ai-model" value={model} placeholder={t("ai:defaultModel.auto")} onChange={(e) => onEdit(e.target.value)} onBlur={onCommit} />
      </label>
      <button type="button" className="kv-ai-model-refresh" disabled={s.busy} onClick={() => void c.refresh()}>
        {t("ai:defaultModel.refresh")}
      </button>
      <p className="kv-hint">{t("ai:defaultModel.hint")}</p>
      {status && (
        <p className="kv-ai-model-status" data-failed={s.keyFailure !== null || Boolean(s.reply?.error_kind)}>
          {status}
        </p>
      )}
      {isStale(s.reply, now) && <p className="kv-ai-model-stale kv-hint">{t("ai:defaultModel.stale")}</p>}
      <ul className="kv-ai-model-options">
        <li>
          <button type="button" className="kv-ai-model-option" data-model="" aria-pressed={selected === null} onClick={() => onChoose(null)}>
            {t("ai:defaultModel.auto")}
          </button>
        </li>
        {options.map((o) => (
          <li key={o.id}>
            <button type="button" className="kv-ai-model-option" data-model={o.id} aria-pressed={selected === o.id} onClick={() => onChoose(o.id)}>
              {o.id}
              {o.recommended && <span className="kv-ai-model-recommended"> {t("ai:defaultModel.recommended")}</span>}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
