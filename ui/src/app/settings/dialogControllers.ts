// The settings dialog's own state and calls, and those of its small tabs: the developer mode and
// the tab asked for (the dialog), the signed-in user's picture and account pages (account), the
// render engine (appearance), and the snapshot and index rebuild (advanced). Outside the window
// shell there is no back end (`invoke` is null) and nothing is called.
//
//   const dialog = new SettingsDialogController({ invoke, toast, t }, "appearance");
//   await dialog.load();                 // state().devMode as stored
//   dialog.select("developer");          // shownTab(state().requested, state().devMode)
import type { Invoke } from "../../ipc/commands";
import type { ScanReport } from "../../ipc/generated/commands";
import { Controller, Latest, type Toast, type Translate } from "../../shared/controller";
import { openAccountPage } from "./accountLinks";
import { renderEngineOf, type RenderEngine, type SettingsTab } from "./settingsTabs";

interface Deps {
  /** The back end; null outside the window shell. */
  invoke: Invoke | null;
  toast: Toast;
  t: Translate;
}

export interface SettingsDialogState {
  devMode: boolean;
  /** The tab last asked for (shown when it is available). */
  requested: SettingsTab;
}

export class SettingsDialogController extends Controller<SettingsDialogState, Deps> {
  constructor(deps: Deps, opening: SettingsTab) {
    super({ devMode: false, requested: opening }, deps);
  }

  /** The stored developer mode; unreadable, it stays off. */
  async load(): Promise<void> {
    const { invoke } = this.d;
    if (!invoke) return;
    await invoke("dev_mode_get").then(
      (s) => this.set({ devMode: s.enabled === true }),
      () => undefined,
    );
  }

  select(tab: SettingsTab): void {
    this.set({ requested: tab });
  }

  /** Stores the developer mode; a refusal keeps the mode as it was and says why. */
  async setDevMode(on: boolean): Promise<void> {
    const { invoke } = this.d;
    if (!invoke) return;
    try {
      const s = await invoke("dev_mode_set", { enabled: on });
      this.set({ devMode: s.enabled === true });
    } catch (error) {
      this.fail("settings:advanced.devMode.saveFailed", error);
    }
  }
}

export interface AccountState {
  /** The signed-in user's picture as a data address, when the provider has one. */
  avatar: string | null;
}

export class AccountController extends Controller<AccountState, Deps> {
  private readonly reads = new Latest();

  constructor(deps: Deps) {
    super({ avatar: null }, deps);
  }

  /** The user's picture, read again for each session; none while signed out, none that is not
   *  an image. */
  async loadAvatar(signedIn: boolean): Promise<void> {
    const { invoke } = this.d;
    this.reads.drop();
    this.set({ avatar: null });
    if (!signedIn || !invoke) return;
    await this.runLoad(this.reads, () => invoke("auth_get_avatar"), {
      done: (url) => this.set({ avatar: typeof url === "string" && url.startsWith("data:image/") ? url : null }),
    });
  }

  /** Opens one of the account's pages in the browser. */
  async openLink(action: string): Promise<void> {
    const { invoke, toast, t } = this.d;
    if (invoke) await openAccountPage(invoke, action, toast, t);
  }
}

export interface RenderEngineState {
  /** The engine as stored; null until read. */
  engine: RenderEngine | null;
  switching: boolean;
}

export class RenderEngineController extends Controller<RenderEngineState, Deps> {
  constructor(deps: Deps) {
    super({ engine: null, switching: false }, deps);
  }

  /** The stored engine; unreadable, Typst is shown and the failure told. */
  async load(): Promise<void> {
    const { invoke } = this.d;
    if (!invoke) return;
    try {
      this.set({ engine: renderEngineOf((await invoke("render_settings_get")).engine) });
    } catch (error) {
      this.set({ engine: "typst" });
      this.fail("settings:renderEngine.saveFailed", error);
    }
  }

  async choose(next: RenderEngine): Promise<void> {
    const { invoke } = this.d;
    if (!invoke) return;
    this.set({ switching: true });
    try {
      this.set({ engine: renderEngineOf((await invoke("render_settings_set", { engine: next })).engine) });
    } catch (error) {
      this.fail("settings:renderEngine.saveFailed", error);
    } finally {
      this.set({ switching: false });
    }
  }
}

export interface AdvancedState {
  busy: "snapshot" | "rebuild" | null;
}

export interface AdvancedDeps extends Deps {
  libPath: string | null;
  /** Called with the report of an index rebuild. */
  onRebuilt?: (report: ScanReport) => void;
}

export class AdvancedController extends Controller<AdvancedState, AdvancedDeps> {
  constructor(deps: AdvancedDeps) {
    super({ busy: null }, deps);
  }

  /** A snapshot of the library now, or a rebuild of its index, told with what it found. */
  async run(what: "snapshot" | "rebuild"): Promise<void> {
    const { invoke, libPath, toast, t } = this.d;
    if (!libPath || !invoke) return;
    this.set({ busy: what });
    try {
      if (what === "snapshot") {
        const path = await invoke("snapshot_now", { libPath });
        toast({ level: "success", text: t("library:advancedPanel.snapshotDone", { path }) });
      } else {
        const report = await invoke("rebuild_index", { libPath });
        const notes = [
          report.skipped > 0 ? t("library:advancedPanel.rebuildSkipNote", { count: report.skipped }) : "",
          report.duplicateId > 0 ? t("library:advancedPanel.rebuildDupNote", { count: report.duplicateId }) : "",
        ].filter(Boolean);
        toast({ level: "success", text: [t("library:advancedPanel.rebuildDone", { count: report.count }), ...notes].join("，") });
        this.d.onRebuilt?.(report);
      }
    } catch (error) {
      const key = what === "snapshot" ? "library:advancedPanel.snapshotFail" : "library:advancedPanel.rebuildFail";
      this.fail(key, error);
    } finally {
      this.set({ busy: null });
    }
  }
}
