// The tabs over the interface's own preferences: card fields, stem lines and font, sidebar entries, pinned panels and
// bottom-bar modules, and the context menu's actions. Each change is stored at once and read by
// the workspace the next time it draws.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ENTRIES } from "../../frame/workspace";
import { readContextMenu, type ContextAction } from "../../frame/contextMenu";
import { CARD_TAB_FLAGS, cardFlagLabelKey, readCardDisplay, writeCardDisplay, type CardDisplay } from "../../shared/cardDisplay";
import { applyCardFont, readCardFont, type CardFont } from "../../shared/cardFont";
import { KEYS, isStringList, pageStorage, readJson, writeJson } from "../../shared/storage";
import {
  BOTTOM_MODULES,
  CARD_PRESETS,
  CONTEXT_LABELS,
  CONTEXT_ORDER,
  hiddenBottomModules,
  presetOf,
  setContextAction,
  setSidebarHidden,
  toggled,
  writeCardFont,
} from "../../frame/preferences";

export function SidebarTab() {
  const { t } = useTranslation();
  const store = pageStorage();
  const order = ENTRIES.map((e) => e.kind);
  const [hidden, setHidden] = useState(() => readJson<string[]>(store, KEYS.sidebarHidden, [], isStringList));
  return (
    <div className="kv-settings-sidebar">
      <h3>{t("common:sidebar.settingsTitle")}</h3>
      <p className="kv-hint">{t("common:sidebar.settingsSubtitle")}</p>
      {ENTRIES.map((e) => (
        <label key={e.kind}>
          <input
            type="checkbox"
            name="kv-sidebar-entry"
            value={e.kind}
            checked={e.kind === "all" || !hidden.includes(e.kind)}
            disabled={e.kind === "all"}
            onChange={(ev) => setHidden(setSidebarHidden(store, e.kind, !ev.target.checked, order))}
          />
          {t(e.label)}
        </label>
      ))}
    </div>
  );
}

const PINS = [
  { key: KEYS.panelLeftPinned, label: "common:layout.pinLeft" },
  { key: KEYS.panelRightPinned, label: "common:layout.pinRight" },
  { key: KEYS.panelBottomPinned, label: "common:layout.pinBottom" },
] as const;

export function LayoutTab() {
  const { t } = useTranslation();
  const store = pageStorage();
  const read = () => Object.fromEntries(PINS.map((p) => [p.key, readJson(store, p.key, false, (v): v is boolean => typeof v === "boolean")]));
  const [pins, setPins] = useState<Record<string, boolean>>(read);
  const [hidden, setHidden] = useState(() => [...hiddenBottomModules(store)] as string[]);
  return (
    <div className="kv-settings-layout">
      <h3>{t("settings:tabs.layout")}</h3>
      <h4>{t("common:layout.pinnedTitle")}</h4>
      <p className="kv-hint">{t("common:layout.pinnedSubtitle")}</p>
      {PINS.map((p) => (
        <label key={p.key}>
          <input
            type="checkbox"
            name="kv-pin"
            value={p.key}
            checked={pins[p.key] === true}
            onChange={(e) => {
              writeJson(store, p.key, e.target.checked);
              setPins(read());
            }}
          />
          {t(p.label)}
        </label>
      ))}
      <h4>{t("common:layout.modulesTitle")}</h4>
      <p className="kv-hint">{t("common:layout.modulesSubtitle")}</p>
      {BOTTOM_MODULES.map((m) => (
        <label key={m}>
          <input
            type="checkbox"
            name="kv-bottom-module"
            value={m}
            checked={!hidden.includes(m)}
            onChange={(e) => {
              const next = toggled(BOTTOM_MODULES, hidden, m, !e.target.checked);
              writeJson(store, KEYS.bottombarHiddenModules, next);
              setHidden(next);
            }}
          />
          {t(`common:bottomBar.modules.${m}`)}
        </label>
      ))}
    </div>
  );
}

export function ContextMenuTab() {
  const { t } = useTranslation();
  const store = pageStorage();
  const [enabled, setEnabled] = useState<ContextAction[]>(() => readContextMenu(store));
  return (
    <div className="kv-settings-ctxmenu">
      <h3>{t("settings:ctxMenu.title")}</h3>
      <p className="kv-hint">{t("settings:ctxMenu.subtitle")}</p>
      {CONTEXT_ORDER.map((a) => (
        <label key={a}>
          <input type="checkbox" name="kv-ctx-action" value={a} checked={enabled.includes(a)} onChange={(e) => setEnabled(setContextAction(store, enabled, a, e.target.checked))} />
          {CONTEXT_LABELS[a]}
          {a === "open-settings" || a === "new-question" ? <span className="kv-badge"> {t("settings:ctxMenu.toolBadge")}</span> : null}
        </label>
      ))}
    </div>
  );
}

const STEM_LINE_CHOICES = [1, 2, 3, 4, 5, 6, 8, 10];

export function CardTab() {
  const { t } = useTranslation();
  const store = pageStorage();
  const [font, setFont] = useState<CardFont>(() => readCardFont(store));
  const change = (next: CardFont) => {
    writeCardFont(store, next);
    const stored = readCardFont(store);
    applyCardFont(document.documentElement, stored);
    setFont(stored);
  };
  const [display, setDisplay] = useState<CardDisplay>(() => readCardDisplay(store));
  const showing = (next: CardDisplay) => {
    writeCardDisplay(store, next);
    setDisplay(readCardDisplay(store));
  };
  const preset = presetOf(font);
  const num = (field: "size" | "lineHeight" | "letterSpacing", label: string, step: number) => (
    <label>
      {t(label)}{" "}
      <input
        type="number"
        name={`kv-card-${field}`}
        step={step}
        value={font[field]}
        onChange={(e) => {
          const v = Number(e.target.value);
          if (e.target.value !== "" && Number.isFinite(v)) change({ ...font, [field]: v });
        }}
      />
    </label>
  );
  return (
    <div className="kv-settings-card">
      <h3>{t("settings:tabs.card")}</h3>
      <p className="kv-hint">{t("settings:card.subtitle")}</p>
      <fieldset className="kv-card-display">
        <legend>{t("settings:card.displayTitle")}</legend>
        {CARD_TAB_FLAGS.map((f) => (
          <label key={f}>
            <input type="checkbox" name="kv-card-field" value={f} checked={display[f]} onChange={(e) => showing({ ...display, [f]: e.target.checked })} />
            {t(cardFlagLabelKey(f))}
          </label>
        ))}
        <label>
          {t("settings:card.stemLines")}{" "}
          <select name="kv-card-stem-lines" value={String(display.stemLines)} onChange={(e) => showing({ ...display, stemLines: Number(e.target.value) })}>
            <option value="0">{t("settings:card.stemAll")}</option>
            {STEM_LINE_CHOICES.map((n) => (
              <option key={n} value={String(n)}>
                {String(n)}
              </option>
            ))}
          </select>
        </label>
      </fieldset>
      <fieldset>
        <legend>{t("settings:card.fontPresetTitle")}</legend>
        {(Object.keys(CARD_PRESETS) as (keyof typeof CARD_PRESETS)[]).map((k) => (
          <label key={k}>
            <input type="radio" name="kv-card-preset" value={k} checked={preset === k} onChange={() => change(CARD_PRESETS[k])} />
            {t(`settings:card.preset.${k}`)}
          </label>
        ))}
      </fieldset>
      <fieldset>
        <legend>{t("settings:card.customFontTitle")}</legend>
        <label>
          {t("settings:card.fontFamily")}{" "}
          <input
            name="kv-card-family"
            value={font.family}
            onChange={(e) => {
              if (e.target.value.trim() !== "") change({ ...font, family: e.target.value });
            }}
          />
        </label>
        {num("size", "settings:card.fontSize", 0.5)}
        {num("lineHeight", "settings:card.lineHeight", 0.1)}
        {num("letterSpacing", "settings:card.letterSpacing", 0.1)}
      </fieldset>
      <p className="kv-card-preview" style={{ fontFamily: font.family, fontSize: `${font.size}pt`, lineHeight: font.lineHeight, letterSpacing: `${font.letterSpacing}px` }}>
        {t("settings:card.previewTitle")}
      </p>
    </div>
  );
}
