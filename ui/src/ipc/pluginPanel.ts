// A plug-in's panel page runs in a sandboxed frame and reaches its plug-in only through the
// interface: on every load of the frame the interface opens a fresh message channel with a new
// session nonce, and answers only requests that carry that nonce.
//
//   if (!acceptPanelUrl(url, id)) showInvalid();
//   const bridge = new PluginPanelBridge(id, () => currentLibrary);
//   iframe.onload = () => bridge.connect(iframe.contentWindow!);
//   // on unmount: bridge.close();
import { errorDetail } from "../i18n/errorText";
import { invokeCommand } from "./invoke";

/** Whether a panel address may be shown: its first path segment must be the plug-in id. */
export function acceptPanelUrl(address: string, pluginId: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  const place = `${url.protocol}//${url.host}`;
  if (place !== "plugin-panel://localhost" && place !== "http://plugin-panel.localhost") return false;
  const first = url.pathname.split("/")[1] ?? "";
  let segment: string;
  try {
    segment = decodeURIComponent(first);
  } catch {
    return false;
  }
  return pluginId !== "" && segment === pluginId;
}

export function panelFrameTitle(pluginId: string): string {
  return `plugin-panel-${pluginId}`;
}

/** Scripts only: no same-origin access, no forms, no pop-ups. */
export const PANEL_SANDBOX = "allow-scripts";

/** 24 random bytes from the browser's generator, as 48 lower-case hexadecimal characters. */
export function makeSessionNonce(random: (bytes: Uint8Array) => void = (b) => crypto.getRandomValues(b)): string {
  const bytes = new Uint8Array(24);
  random(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export interface PanelTarget {
  postMessage(message: unknown, targetOrigin: string, transfer: Transferable[]): void;
}

export interface PanelDeps {
  invoke: (args: { pluginId: string; libPath: string; method: string; params: unknown }) => Promise<unknown>;
  nonce: () => string;
}

const DEFAULTS: PanelDeps = {
  invoke: (args) => invokeCommand("plugin_panel_invoke", args),
  nonce: () => makeSessionNonce(),
};

export class PluginPanelBridge {
  private port: MessagePort | undefined;
  private session: string | undefined;

  constructor(
    private readonly pluginId: string,
    private readonly libPath: () => string,
    private readonly deps: PanelDeps = DEFAULTS,
  ) {}

  /** The frame finished loading: replace the channel and send it {type: "init", sessionNonce}. */
  connect(frame: PanelTarget): void {
    this.close();
    const nonce = this.deps.nonce();
    const channel = new MessageChannel();
    this.session = nonce;
    this.port = channel.port1;
    channel.port1.onmessage = (ev: MessageEvent) => this.onRequest(nonce, channel.port1, ev.data);
    frame.postMessage({ type: "init", sessionNonce: nonce }, "*", [channel.port2]);
  }

  close(): void {
    this.port?.close();
    this.port = undefined;
    this.session = undefined;
  }

  private onRequest(nonce: string, port: MessagePort, data: unknown): void {
    if (typeof data !== "object" || data === null || Array.isArray(data)) return;
    const m = data as Record<string, unknown>;
    if (typeof m.method !== "string" || typeof m.requestId !== "string" || typeof m.sessionNonce !== "string") return;
    if (m.sessionNonce !== nonce || this.session !== nonce) return;
    const requestId = m.requestId;
    const current = () => this.session === nonce && this.port === port;
    this.deps
      .invoke({ pluginId: this.pluginId, libPath: this.libPath(), method: m.method, params: m.params ?? null })
      .then(
        (result) => {
          if (current()) port.postMessage({ requestId, result, sessionNonce: nonce });
        },
        (error) => {
          if (current()) port.postMessage({ requestId, error: errorDetail(error), sessionNonce: nonce });
        },
      );
  }
}
