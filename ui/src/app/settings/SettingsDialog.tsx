// The settings dialog: the navigation of its tabs in their fixed order (the developer and plug-in
// tabs only in developer mode) and the open tab, which loads its own data when shown. The dialog
// keeps nothing but the open tab; a tab that is not available (developer mode switched off under
// it) gives way to the advanced tab. The state and the calls of the dialog and its tabs are their
// controllers' (./dialogControllers, ./aiSettings and each tab's own); these views draw them.
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../../ipc/commands";
import { PROVIDER_CATALOGUE, providerIdentifier, providerLabel, type Provider } from "../../ai/modelChoice";
import type { ScanReport } from "../../ipc/generated/commands";
import { useLanguage, type LanguagePreference } from "../language";
import { useSession } from "../session";
import { useTheme } from "../../shared/themeProvider";
import { useToasts } from "../../shared/toasts";
import { useUpdate } from "../updateProvider";
import { notifications, openDialog, saveDialog } from "../../shared/backend";
import type { Translate } from "../../shared/controller";
import { useController } from "../../shared/useController";
import { ACCOUNT_LINKS } from "./accountLinks";
import { AiSettingsController, customChoices, missingCustomDefault, type AiSettingsDeps } from "./aiSettings";
import { AiKeys } from "./AiKeys";
import { AiLocal } from "./AiLocal";
import { AiModelChoice } from "./AiModelChoice";
import { DeveloperTab } from "./DeveloperTab";
import { MediaTab } from "./MediaTab";
import { NotificationsTab } from "./NotificationsTab";
import { OcrTab } from "./OcrTab";
import { CardTab, ContextMenuTab, LayoutTab, SidebarTab } from "./PreferenceTabs";
import { PluginsTab } from "./PluginsTab";
import { PrivacyTab } from "./PrivacyTab";
import { ShortcutsTab } from "./ShortcutsTab";
import { AccountController, AdvancedController, RenderEngineController, SettingsDialogController, type AdvancedDeps } from "./dialogControllers";
import { openingTab, shownTab, visibleTabs, type SettingsTab } from "./settingsTabs";

export interface SettingsDialogProps {
  /** The back end; null outside the window shell, where the tabs call nothing. */
  invoke: Invoke | null;
  libPath: string | null;
  onClose: () => void;
  /** Called with the report of an index rebuild of the library. */
  onRebuilt?: (report: ScanReport) => void;
}

export function SettingsDialog({ invoke, libPath, onClose, onRebuilt }: SettingsDialogProps) {
  const { t } = useTranslation();
  const session = useSession();
  const deps = useDeps(invoke);
  const c = useController((d: typeof deps) => new SettingsDialogController(d, openingTab(session.status === "authed")), deps);
  const { devMode, requested } = useSyncExternalStore(c.subscribe, c.state, c.state);
  useEffect(() => void c.load(), [c, invoke]);
  const tab = shownTab(requested, devMode);
  return (
    <div className="kv-settings-dialog" role="dialog" aria-modal="true" aria-label={t("settings:dialogTitle")} data-tab={tab}>
      <header className="kv-settings-header">
        <h2>{t("settings:dialogTitle")}</h2>
        <p>{t("settings:dialogDescription")}</p>
        <button type="button" className="kv-settings-close" onClick={onClose}>
          {t("common:action.close")}
        </button>
      </header>
      <nav className="kv-settings-nav" aria-label={t("settings:navAria")}>
        {visibleTabs(devMode).map((k) => (
          <button key={k} type="button" data-tab={k} aria-current={k === tab ? "page" : undefined} onClick={() => c.select(k)}>
            {t(`settings:tabs.${k}`)}
          </button>
        ))}
      </nav>
      <section className="kv-settings-pane" data-tab={tab}>
        <TabBody tab={tab} invoke={invoke} libPath={libPath} devMode={devMode} onDevMode={(on) => c.setDevMode(on)} onRebuilt={onRebuilt} />
      </section>
    </div>
  );
}

/** What every controller of the dialog is handed: the back end (null outside the shell), the
 *  toasts and the texts. */
function useDeps(invoke: Invoke | null) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const tr: Translate = (k, v) => t(k, v ?? {});
  return { invoke, toast: toasts.push, t: tr };
}

function Heading({ title, subtitle }: { title: string; subtitle?: string }) {
  return (
    <>
      <h3>{title}</h3>
      {subtitle && <p className="kv-hint">{subtitle}</p>}
    </>
  );
}

function NeedsLibrary({ libPath, children }: { libPath: string | null; children: ReactNode }) {
  const { t } = useTranslation();
  if (libPath) return <>{children}</>;
  return (
    <div className="kv-settings-empty-lib">
      <p>{t("library:settingsEmptyLib.title")}</p>
      <p className="kv-hint">{t("library:settingsEmptyLib.hint")}</p>
    </div>
  );
}

interface TabProps {
  tab: SettingsTab;
  invoke: Invoke | null;
  libPath: string | null;
  devMode: boolean;
  onDevMode: (on: boolean) => Promise<void>;
  onRebuilt?: (report: ScanReport) => void;
}

function TabBody({ tab, invoke, libPath, devMode, onDevMode, onRebuilt }: TabProps) {
  const { t } = useTranslation();
  switch (tab) {
    case "account":
      return <AccountTab invoke={invoke} />;
    case "appearance":
      return <AppearanceTab invoke={invoke} />;
    case "shortcuts":
      return <ShortcutsTab />;
    case "ai":
      return (
        <NeedsLibrary libPath={invoke ? libPath : null}>
          {invoke && <AiTab invoke={invoke} libPath={libPath ?? ""} />}
        </NeedsLibrary>
      );
    case "developer":
      return (
        <NeedsLibrary libPath={invoke ? libPath : null}>
          <Heading title={t("settings:developer.title")} subtitle={t("settings:developer.subtitle")} />
          {invoke && <DeveloperTab invoke={invoke} libPath={libPath ?? ""} />}
        </NeedsLibrary>
      );
    case "advanced":
      return <AdvancedTab invoke={invoke} libPath={libPath} devMode={devMode} onDevMode={onDevMode} onRebuilt={onRebuilt} />;
    case "about":
      return <AboutTab />;
    case "card":
      return <CardTab />;
    case "sidebar":
      return <SidebarTab />;
    case "layout":
      return <LayoutTab />;
    case "ctxmenu":
      return <ContextMenuTab />;
    case "media":
      return (
        <NeedsLibrary libPath={invoke ? libPath : null}>
          {invoke && libPath && <MediaTab invoke={invoke} libPath={libPath} />}
        </NeedsLibrary>
      );
    case "notifications":
      return invoke ? (
        <NotificationsTab facility={() => notifications()} invoke={invoke} />
      ) : (
        <Heading title={t("settings:tabs.notifications")} subtitle={t("settings:notifications.description")} />
      );
    case "ocr":
      return (
        <NeedsLibrary libPath={invoke ? libPath : null}>
          {invoke && libPath && <OcrTab invoke={invoke} libPath={libPath} />}
        </NeedsLibrary>
      );
    case "plugins":
      // Plug-ins belong to the installation, not to a library: without one, their panels get
      // an empty library path.
      return invoke ? <PluginsTab invoke={invoke} libPath={libPath ?? ""} openDialog={(o) => openDialog(o)} /> : <Heading title={t("settings:tabs.plugins")} />;
    case "privacy":
      return invoke ? (
        <PrivacyTab invoke={invoke} libPath={libPath} saveDialog={(o) => saveDialog(o)} />
      ) : (
        <Heading title={t("settings:privacy.title")} subtitle={t("settings:privacy.subtitle")} />
      );
  }
}

function AccountTab({ invoke }: { invoke: Invoke | null }) {
  const { t } = useTranslation();
  const { status, session, busy, startLogin, logout } = useSession();
  const c = useController((d: ReturnType<typeof useDeps>) => new AccountController(d), useDeps(invoke));
  const { avatar } = useSyncExternalStore(c.subscribe, c.state, c.state);
  const [leaving, setLeaving] = useState(false);
  const email = typeof session?.email === "string" ? session.email : "";
  const sub = typeof session?.sub === "string" ? session.sub : "";
  useEffect(() => void c.loadAvatar(status === "authed"), [c, invoke, status, sub]);
  return (
    <div className="kv-settings-account" data-status={status}>
      <Heading title={t("settings:tabs.account")} subtitle={t("library:account.subtitle")} />
      {status === "loading" && <p>{t("library:account.sessionLoading")}</p>}
      {status === "unauthed" && (
        <>
          <p className="kv-hint">{t("library:account.signedOutHint")}</p>
          <button type="button" className="kv-account-login" disabled={busy} onClick={() => void startLogin()}>
            {t(busy ? "library:account.loginBusy" : "library:account.login")}
          </button>
        </>
      )}
      {status === "authed" && (
        <>
          <div className="kv-account-who">
            {avatar ? (
              <img className="kv-account-avatar" src={avatar} alt="" />
            ) : (
              <span className="kv-account-avatar kv-account-avatar-initial" aria-hidden="true">
                {(email || sub).slice(0, 1).toUpperCase()}
              </span>
            )}
            <span className="kv-account-email">{email || sub}</span>
          </div>
          <p>{t("library:account.loggedIn", { name: email || sub })}</p>
          <p className="kv-account-links">
            {ACCOUNT_LINKS.map((l) => (
              <button key={l.action} type="button" data-action={l.action} disabled={!invoke} onClick={() => void c.openLink(l.action)}>
                {t(l.label)}
              </button>
            ))}
          </p>
          <button
            type="button"
            className="kv-account-logout"
            disabled={leaving}
            onClick={() => {
              setLeaving(true);
              void logout().finally(() => setLeaving(false));
            }}
          >
            {t(leaving ? "library:account.logoutBusy" : "library:account.logout")}
          </button>
        </>
      )}
    </div>
  );
}

const LANGUAGES: { value: LanguagePreference; key: string }[] = [
  { value: "zh-CN", key: "settings:appearance.language.zhCN" },
  { value: "en", key: "settings:appearance.language.en" },
  { value: "system", key: "settings:appearance.language.system" },
];

function AppearanceTab({ invoke }: { invoke: Invoke | null }) {
  const { t } = useTranslation();
  const { theme, setTheme } = useTheme();
  const { preference, setPreference } = useLanguage();
  const c = useController((d: ReturnType<typeof useDeps>) => new RenderEngineController(d), useDeps(invoke));
  const { engine, switching } = useSyncExternalStore(c.subscribe, c.state, c.state);
  // Read again on a change of language too, which redraws the tab.
  useEffect(() => void c.load(), [c, invoke, t]);
  return (
    <div className="kv-settings-appearance">
      <Heading title={t("settings:appearance.title")} subtitle={t("settings:appearance.subtitle")} />
      <fieldset className="kv-theme-choice">
        <legend>{t("settings:appearance.theme")}</legend>
        {(["light", "dark"] as const).map((m) => (
          <label key={m}>
            <input type="radio" name="kv-theme" value={m} checked={theme === m} onChange={() => setTheme(m)} />
            {t(`settings:appearance.${m}`)}
          </label>
        ))}
      </fieldset>
      <fieldset className="kv-language-choice">
        <legend>{t("settings:appearance.language.label")}</legend>
        {LANGUAGES.map((l) => (
          <label key={l.value}>
            <input type="radio" name="kv-language" value={l.value} checked={preference === l.value} onChange={() => setPreference(l.value)} />
            {t(l.key)}
          </label>
        ))}
      </fieldset>
      <fieldset className="kv-engine-choice" aria-busy={switching || engine === null}>
        <legend>{t("settings:renderEngine.title")}</legend>
        <p className="kv-hint">{t("settings:renderEngine.subtitle")}</p>
        {(["typst", "xelatex"] as const).map((e) => (
          <label key={e}>
            <input type="radio" name="kv-engine" value={e} checked={engine === e} disabled={switching || engine === null} onChange={() => void c.choose(e)} />
            {t(`settings:renderEngine.${e}`)} <span className="kv-hint">{t(`settings:renderEngine.${e}Desc`)}</span>
          </label>
        ))}
        {switching && <span>{t("settings:renderEngine.switching")}</span>}
      </fieldset>
    </div>
  );
}

function AiTab({ invoke, libPath }: { invoke: Invoke; libPath: string }) {
  const { t } = useTranslation();
  const deps: AiSettingsDeps = { ...useDeps(invoke), invoke, libPath };
  const c = useController((d: AiSettingsDeps) => new AiSettingsController(d), deps);
  const { view, model, custom, notice } = useSyncExternalStore(c.subscribe, c.state, c.state);
  // Read again on a change of language too, which redraws the tab.
  useEffect(() => void c.load(), [c, invoke, libPath, t]);
  if (!view) return <p>{t("ai:state.loading")}</p>;
  const s = view.settings;
  const services = customChoices(custom ?? []);
  const chosen = providerIdentifier(s.default_provider);
  // A default the lists do not offer (a service deleted elsewhere, or the services not listed
  // yet) is still shown, by its name.
  const offered = PROVIDER_CATALOGUE.some((p) => p.kind === s.default_provider.kind) || services.some((c) => c.ident === chosen);
  const missing = missingCustomDefault(s, custom);
  return (
    <div className="kv-settings-ai">
      <Heading title={t("settings:tabs.ai")} subtitle={t("ai:hero.subtitle")} />
      <h4>{t("ai:cards.basic")}</h4>
      <label>
        <input
          type="checkbox"
          className="kv-ai-consent"
          checked={s.consented}
          onChange={(e) => void c.setConsent(e.target.checked)}
        />
        {t("ai:consent.label")}
      </label>
      <p className="kv-hint">{t("ai:consent.hint")}</p>
      <label>
        {t("ai:defaultProvider.label")}{" "}
        <select className="kv-ai-provider" value={chosen} onChange={(e) => void c.chooseProvider(e.target.value)}>
          {offered ? null : <option value={chosen}>{providerLabel(s.default_provider)}</option>}
          {PROVIDER_CATALOGUE.map((p) => (
            <option key={p.kind} value={providerIdentifier({ kind: p.kind } as Provider)}>
              {t("ai:defaultProvider.option", { name: p.label })}
            </option>
          ))}
          {services.length > 0 && (
            <optgroup label={t("ai:cards.customProviders")}>
              {services.map((service) => (
                <option key={service.ident} value={service.ident}>
                  {t("ai:defaultProvider.option", { name: service.name })}
                </option>
              ))}
            </optgroup>
          )}
        </select>
      </label>
      {notice && <p className="kv-hint kv-ai-provider-notice">{notice}</p>}
      {!notice && missing !== null && <p className="kv-hint kv-ai-provider-notice">{t("ai:defaultProvider.customMissing", { name: missing })}</p>}
      <AiModelChoice invoke={invoke} libPath={libPath} view={view} model={model} onEdit={(text) => c.editModel(text)} onCommit={() => void c.commitModel()} onChoose={(m) => void c.chooseModel(m)} />
      <AiKeys invoke={invoke} libPath={libPath} view={view} custom={services} reload={() => c.reload()} onMilmEndpoint={(text) => void c.saveMilmEndpoint(text)} />
      <AiLocal
        invoke={invoke}
        libPath={libPath}
        settings={s}
        tokenConfigured={(view.key_counts.lm_studio ?? 0) > 0}
        reload={() => c.reload()}
        onSaved={(next) => c.saved(next)}
        onCustom={(list, removed) => c.customListed(list, removed)}
      />
    </div>
  );
}

function AdvancedTab({ invoke, libPath, devMode, onDevMode, onRebuilt }: Omit<TabProps, "tab">) {
  const { t } = useTranslation();
  const deps: AdvancedDeps = { ...useDeps(invoke), libPath, onRebuilt };
  const c = useController((d: AdvancedDeps) => new AdvancedController(d), deps);
  const { busy } = useSyncExternalStore(c.subscribe, c.state, c.state);
  return (
    <div className="kv-settings-advanced">
      <Heading title={t("settings:advanced.title")} subtitle={t("settings:advanced.subtitle")} />
      <label>
        <input type="checkbox" className="kv-dev-mode" checked={devMode} onChange={(e) => void onDevMode(e.target.checked)} />
        {t("settings:advanced.devMode.title")}
      </label>
      <p className="kv-hint">{t("settings:advanced.devMode.description")}</p>
      <NeedsLibrary libPath={invoke ? libPath : null}>
        <button type="button" className="kv-snapshot" disabled={busy !== null} onClick={() => void c.run("snapshot")}>
          {t(busy === "snapshot" ? "library:advancedPanel.snapshotBusy" : "library:advancedPanel.snapshot")}
        </button>{" "}
        <button type="button" className="kv-rebuild" disabled={busy !== null} onClick={() => void c.run("rebuild")}>
          {t(busy === "rebuild" ? "library:advancedPanel.rebuildBusy" : "library:advancedPanel.rebuild")}
        </button>
      </NeedsLibrary>
    </div>
  );
}

function AboutTab() {
  const { t } = useTranslation();
  const { appVersion } = useUpdate();
  return (
    <div className="kv-settings-about">
      <Heading title={t("settings:about.title")} />
      <p>
        {t("settings:about.descriptionPrefix")}
        <span className="kv-about-version">{appVersion ?? t("settings:about.devVersion")}</span>
        {t("settings:about.descriptionSuffix")}
      </p>
      <p>{t("settings:about.stage")}</p>
    </div>
  );
}
