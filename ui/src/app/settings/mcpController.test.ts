import { describe, expect, it } from "vitest";
import type { McpSettings } from "../../ipc/generated/commands";
import { FakeBackend, type RecordedCall } from "../../ipc/testing/fakeInvoke";
import { McpController } from "./mcpController";

const ADDR = "http://127.0.0.1:4100/mcp";

/** A back end with the MCP settings and server in memory, keeping what the calls do to them. */
function backend(initial: { enabled?: boolean; enabled_at?: string | null; token?: string | null } = {}) {
  const fault = (detail: string) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail, context: null });
  const settings: McpSettings = {
    enabled: initial.enabled ?? false,
    enabled_at: initial.enabled_at ?? null,
    transport: "stdio",
    http_token: initial.token ?? null,
    http_bind: "127.0.0.1",
    http_port: null,
  };
  const b = { settings, running: false, calls: [] as RecordedCall[], n: 0 };
  const back = new FakeBackend({
    mcp_get_settings: () => ({ ...b.settings }),
    mcp_http_status: () => (b.running ? { addr: ADDR, token: b.settings.http_token ?? "" } : null),
    mcp_set_enabled: ({ enabled }) => {
      b.settings.enabled = enabled;
      if (b.settings.enabled && !b.settings.enabled_at) b.settings.enabled_at = "2026-01-01T00:00:00Z";
      if (!b.settings.enabled) b.running = false;
      return { ...b.settings };
    },
    mcp_http_start: () => {
      if (!b.settings.enabled) throw fault("MCP 未开启");
      b.settings.http_token ??= `tok-${++b.n}`;
      b.running = true;
      return { addr: ADDR, token: b.settings.http_token };
    },
    mcp_http_stop: () => {
      b.running = false;
      return null;
    },
    mcp_regenerate_http_token: () => {
      b.settings.http_token = `tok-${++b.n}`;
      return { ...b.settings };
    },
    mcp_set_http_bind: ({ bind, confirmWord }) => {
      if (bind !== "127.0.0.1" && confirmWord !== "我理解风险") throw fault("公网/局域网暴露需输入确认词「我理解风险」");
      b.settings.http_bind = bind;
      return { ...b.settings };
    },
  });
  b.calls = back.calls;
  return { b, invoke: back.invoke };
}

function controller(invoke: ReturnType<typeof backend>["invoke"], clipboard?: { writeText: (s: string) => Promise<void> }) {
  const toasts: { level: string; text: string }[] = [];
  const c = new McpController({
    invoke,
    libPath: "/lib",
    toast: (t) => toasts.push(t),
    t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k),
    clipboard,
  });
  return { c, toasts };
}

describe("McpController", () => {
  it("asks for consent at the first switch-on and switches on only when it is given", async () => {
    const { b, invoke } = backend();
    const { c, toasts } = controller(invoke);
    await c.load();
    await c.setEnabled(true);
    expect(c.state().consent).toBe(true);
    expect(b.calls.some(([n]) => n === "mcp_set_enabled")).toBe(false);
    c.cancelConsent();
    expect(c.state().consent).toBe(false);
    expect(b.settings.enabled).toBe(false);

    await c.setEnabled(true);
    await c.confirmConsent();
    expect(b.settings.enabled).toBe(true);
    expect(c.state().settings?.enabled).toBe(true);
    expect(toasts.at(-1)).toEqual({ level: "success", text: "settings:mcp.toast.enabled" });
  });

  it("switches on again without asking once consent was given before", async () => {
    const { b, invoke } = backend({ enabled_at: "2025-05-05T00:00:00Z" });
    const { c } = controller(invoke);
    await c.load();
    await c.setEnabled(true);
    expect(c.state().consent).toBe(false);
    expect(b.settings.enabled).toBe(true);
  });

  it("starts the HTTP server and shows its address and the stored token; stdio stops it", async () => {
    const { b, invoke } = backend({ enabled: true, enabled_at: "2025-05-05T00:00:00Z" });
    const { c, toasts } = controller(invoke);
    await c.load();
    await c.setTransport("http");
    expect(c.state().server).toEqual({ addr: ADDR, token: "tok-1" });
    expect(c.state().settings?.http_token).toBe("tok-1");
    expect(c.token()).toBe("tok-1");
    expect(toasts.at(-1)?.text).toBe(`settings:mcp.toast.httpStarted ${JSON.stringify({ url: ADDR })}`);
    await c.setTransport("stdio");
    expect(b.running).toBe(false);
    expect(c.state().server).toBeNull();
  });

  it("shows the new token after regenerate, not the old one", async () => {
    const { invoke } = backend({ enabled: true, enabled_at: "x", token: "old" });
    const { c } = controller(invoke);
    await c.load();
    await c.setTransport("http");
    expect(c.token()).toBe("old");
    await c.regenerate();
    expect(c.token()).toBe("tok-1");
    expect(c.state().server?.token).toBe("tok-1");
  });

  it("asks before a new token: cancelling sends nothing, confirming replaces the token", async () => {
    const { b, invoke } = backend({ enabled: true, enabled_at: "x", token: "old" });
    const { c, toasts } = controller(invoke);
    await c.load();
    await c.setTransport("http");
    const regenerations = () => b.calls.filter(([n]) => n === "mcp_regenerate_http_token").length;
    c.askRegenerate();
    expect(c.state().regenerateConfirm).toBe(true);
    c.cancelRegenerate();
    expect(c.state().regenerateConfirm).toBe(false);
    expect(regenerations()).toBe(0);
    expect(c.token()).toBe("old");
    c.askRegenerate();
    await c.confirmRegenerate();
    expect(c.state().regenerateConfirm).toBe(false);
    expect(regenerations()).toBe(1);
    expect(c.token()).toBe("tok-1");
    expect(toasts.at(-1)?.text).toBe("settings:mcp.toast.tokenRegenerated");
  });

  it("keeps the public bind behind the exact word and sends the word with it", async () => {
    const { b, invoke } = backend({ enabled: true, enabled_at: "x" });
    const { c, toasts } = controller(invoke);
    await c.load();
    await c.chooseBind("0.0.0.0");
    expect(c.state().bindDialog).toEqual({ bind: "0.0.0.0", typed: "" });
    for (const typed of ["", "我理解", "iraog", "我理解风险 "]) {
      c.typePhrase(typed);
      await c.confirmBind();
      expect(c.state().bindDialog?.typed).toBe(typed);
    }
    expect(b.calls.some(([n]) => n === "mcp_set_http_bind")).toBe(false);
    c.typePhrase("我理解风险");
    await c.confirmBind();
    expect(c.state().bindDialog).toBeNull();
    expect(b.calls.find(([n]) => n === "mcp_set_http_bind")?.[1]).toEqual({ libPath: "/lib", bind: "0.0.0.0", confirmWord: "我理解风险" });
    expect(b.settings.http_bind).toBe("0.0.0.0");
    expect(c.state().settings?.http_bind).toBe("0.0.0.0");
    expect(toasts.at(-1)?.text).toBe("settings:mcp.toast.bindPublic");

    // Back to the loopback address needs no word and sends none.
    await c.chooseBind("127.0.0.1");
    expect(b.calls.at(-2)).toEqual(["mcp_set_http_bind", { libPath: "/lib", bind: "127.0.0.1", confirmWord: null }]);
    expect(b.settings.http_bind).toBe("127.0.0.1");
  });

  it("reports a refused bind with the back end's message and keeps the old bind", async () => {
    const refusing = new FakeBackend({
      mcp_set_http_bind: () => {
        throw { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "拒绝", context: null };
      },
      mcp_get_settings: () => ({ enabled: true, enabled_at: "x", transport: "stdio", http_token: "t", http_bind: "127.0.0.1", http_port: null }),
      mcp_http_status: () => null,
    });
    const { c, toasts } = controller(refusing.invoke);
    await c.load();
    await c.chooseBind("0.0.0.0");
    c.typePhrase("我理解风险");
    await c.confirmBind();
    expect(c.state().settings?.http_bind).toBe("127.0.0.1");
    expect(toasts.at(-1)).toEqual({ level: "error", text: `settings:mcp.toast.setBindFailed ${JSON.stringify({ error: "拒绝" })}` });
  });

  it("copies the shown token through the clipboard and says when there is none", async () => {
    const { invoke } = backend({ enabled: true, enabled_at: "x", token: "secret-1" });
    const written: string[] = [];
    const { c, toasts } = controller(invoke, { writeText: async (s) => void written.push(s) });
    await c.load();
    await c.setTransport("http");
    await c.copyToken();
    expect(written).toEqual(["secret-1"]);
    expect(toasts.at(-1)?.text).toBe("settings:mcp.toast.tokenCopied");

    const none = controller(invoke);
    await none.c.load();
    await none.c.copyToken();
    expect(none.toasts).toEqual([{ level: "error", text: "settings:mcp.toast.clipboardUnavailable" }]);
  });

  it("a failed start leaves standard input/output and says why", async () => {
    const { invoke } = backend();
    const { c, toasts } = controller(invoke);
    await c.load();
    await c.setTransport("http");
    expect(c.state().server).toBeNull();
    expect(toasts.at(-1)).toEqual({ level: "error", text: `settings:mcp.toast.switchFailed ${JSON.stringify({ error: "MCP 未开启" })}` });
  });
});
