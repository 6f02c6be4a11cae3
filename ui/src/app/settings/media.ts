// The media tab's state and calls: the local media server's LAN access (its address and token
// while it runs) and the library's media integrity report. Failures are toasts; the tab keeps
// what it showed.
//
//   const media = new MediaController({ invoke, libPath, toast, t });
//   await media.load();     // state().server: the running server, or null
//   await media.toggle();   // starts it (or stops it when running)
import type { Invoke } from "../../ipc/commands";
import type { MediaIntegrityReport, MediaServerInfo } from "../../ipc/generated/commands";
import { Controller, Latest, type Toast, type Translate } from "../../shared/controller";

export interface MediaState {
  /** The running server, null when it is stopped, undefined until its status is read. */
  server: MediaServerInfo | null | undefined;
  /** The server is being started or stopped. */
  busy: boolean;
  scanning: boolean;
  report: MediaIntegrityReport | null;
}

export interface MediaDeps {
  invoke: Invoke;
  libPath: string;
  toast: Toast;
  t: Translate;
}

export class MediaController extends Controller<MediaState, MediaDeps> {
  private readonly reads = new Latest();

  constructor(deps: MediaDeps) {
    super({ server: undefined, busy: false, scanning: false, report: null }, deps);
  }

  /** The server's status; unreadable, it shows as stopped and the failure is told. */
  async load(): Promise<void> {
    await this.runLoad(this.reads, () => this.d.invoke("media_server_status"), {
      done: (server) => this.set({ server }),
      failed: () => this.set({ server: null }),
      fail: "library:media.startFail",
    });
  }

  /** Stops the running server, or starts one for the library. */
  async toggle(): Promise<void> {
    const { invoke, libPath, toast, t } = this.d;
    const running = !!this.state().server;
    this.set({ busy: true });
    try {
      if (running) {
        await invoke("stop_media_server");
        this.set({ server: null });
        toast({ level: "success", text: t("library:media.stoppedLan") });
      } else {
        this.set({ server: await invoke("start_media_server", { library: libPath }) });
      }
    } catch (error) {
      this.fail(running ? "library:media.stopFail" : "library:media.startFail", error);
    } finally {
      this.set({ busy: false });
    }
  }

  /** The integrity check, told as clean or with the number of problems found. */
  async scan(): Promise<void> {
    const { invoke, libPath, toast, t } = this.d;
    this.set({ scanning: true });
    try {
      const report = await invoke("scan_media_integrity", { library: libPath });
      this.set({ report });
      const count = report.broken + report.invalid + report.orphan;
      toast(count === 0 ? { level: "success", text: t("library:media.scanOk") } : { level: "warning", text: t("library:media.scanFound", { count }) });
    } catch (error) {
      this.fail("library:media.scanFail", error);
    } finally {
      this.set({ scanning: false });
    }
  }
}
