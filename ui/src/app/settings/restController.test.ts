import { describe, expect, it } from "vitest";
import type { RestApiSettings, RestApiTokenInfo } from "../../ipc/generated/commands";
import { FakeBackend, type RecordedCall } from "../../ipc/testing/fakeInvoke";
import { RestController, restSwitchOn } from "./restController";

const ADDR = "127.0.0.1:4200";
const ioError = (detail: string) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail, context: null });

/** A back end with the REST settings, server and tokens in memory, keeping the calls made. */
function backend(opts: { enabledAt?: string | null; startFails?: boolean } = {}) {
  const settings: RestApiSettings = { enabled: false, enabled_at: opts.enabledAt ?? null, bind: "127.0.0.1", port: null };
  const b = { settings, running: false, tokens: [] as RestApiTokenInfo[], calls: [] as RecordedCall[], count: 7 };
  const back = new FakeBackend({
    http_api_get_settings: () => ({ ...b.settings }),
    http_api_status: () => (b.running ? { addr: ADDR, lib_path: "/lib" } : null),
    http_api_list_tokens: () => b.tokens.map((t) => ({ ...t })),
    http_api_call_count: () => b.count,
    http_api_set_enabled: ({ enabled }) => {
      b.settings.enabled = enabled;
      if (b.settings.enabled && !b.settings.enabled_at) b.settings.enabled_at = "2026-01-01T00:00:00Z";
      if (!b.settings.enabled) b.running = false;
      return { ...b.settings };
    },
    http_api_start: () => {
      if (opts.startFails) throw ioError("端口被占用");
      b.running = true;
      b.settings.port = 4200;
      return { addr: ADDR, lib_path: "/lib" };
    },
    http_api_set_bind: ({ bind, confirmWord }) => {
      if (bind !== "127.0.0.1" && confirmWord !== "我理解风险") throw ioError("公网/局域网暴露需输入确认词「我理解风险」");
      b.settings.bind = bind;
      return { ...b.settings };
    },
    http_api_create_token: ({ name, scope }) => {
      const id = b.tokens.length + 1;
      b.tokens.push({ id, name, scope, createdAt: "2026-01-01 00:00:00", revokedAt: null, lastUsedAt: null });
      return { id, name, scope, token: `secret-${id}` };
    },
    http_api_revoke_token: ({ id }) => {
      b.tokens = b.tokens.map((t) => (t.id === id ? { ...t, revokedAt: "2026-01-02 00:00:00" } : t));
      return null;
    },
  });
  b.calls = back.calls;
  return { b, invoke: back.invoke };
}

function controller(invoke: ReturnType<typeof backend>["invoke"], clipboard?: { writeText: (s: string) => Promise<void> }) {
  const toasts: { level: string; text: string }[] = [];
  const c = new RestController({ invoke, libPath: "/lib", toast: (t) => toasts.push(t), t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k), clipboard });
  return { c, toasts };
}

describe("RestController", () => {
  it("asks for consent at the first switch-on, then switches on and starts the server", async () => {
    const { b, invoke } = backend();
    const { c } = controller(invoke);
    await c.load();
    expect(c.state().calls).toBe(7);
    await c.setEnabled(true);
    expect(c.state().consent).toBe(true);
    expect(b.calls.some(([n]) => n === "http_api_set_enabled")).toBe(false);
    await c.confirmConsent();
    expect(b.settings.enabled).toBe(true);
    expect(b.running).toBe(true);
    expect(c.state().server?.addr).toBe(ADDR);
    expect(c.state().settings?.port).toBe(4200);
  });

  it("a switch-on whose start fails switches the API off again and says why", async () => {
    const { b, invoke } = backend({ enabledAt: "2026-01-01T00:00:00Z", startFails: true });
    const { c, toasts } = controller(invoke);
    await c.load();
    await c.setEnabled(true);
    expect(b.settings.enabled).toBe(false);
    expect(c.state().settings?.enabled).toBe(false);
    expect(c.state().server).toBeNull();
    expect(toasts.at(-1)?.level).toBe("error");
    expect(toasts.at(-1)?.text).toContain("端口被占用");
  });

  it("a choice left on with no server running shows off, and switching on starts it without asking", async () => {
    const { b, invoke } = backend({ enabledAt: "2026-01-01T00:00:00Z" });
    b.settings.enabled = true;
    const { c } = controller(invoke);
    await c.load();
    expect(restSwitchOn(c.state())).toBe(false);
    await c.setEnabled(true);
    expect(c.state().consent).toBe(false);
    expect(b.running).toBe(true);
    expect(restSwitchOn(c.state())).toBe(true);
  });

  it("switching off stops the server", async () => {
    const { b, invoke } = backend({ enabledAt: "2026-01-01T00:00:00Z" });
    const { c } = controller(invoke);
    await c.load();
    await c.setEnabled(true);
    await c.setEnabled(false);
    expect(b.running).toBe(false);
    expect(c.state().server).toBeNull();
  });

  it("the public bind waits for the exact word; the loopback bind needs none", async () => {
    const { b, invoke } = backend();
    const { c } = controller(invoke);
    await c.load();
    await c.chooseBind("0.0.0.0");
    for (const typed of ["我理解", "我理解风险 ", " 我理解风险"]) {
      c.typePhrase(typed);
      await c.confirmBind();
      expect(c.state().bindDialog).not.toBeNull();
    }
    expect(b.calls.some(([n]) => n === "http_api_set_bind")).toBe(false);
    c.typePhrase("我理解风险");
    await c.confirmBind();
    expect(b.settings.bind).toBe("0.0.0.0");
    expect(b.calls.find(([n]) => n === "http_api_set_bind")?.[1]).toEqual({ libPath: "/lib", bind: "0.0.0.0", confirmWord: "我理解风险" });
    await c.chooseBind("127.0.0.1");
    expect(b.calls.filter(([n]) => n === "http_api_set_bind").at(-1)?.[1]).toEqual({ libPath: "/lib", bind: "127.0.0.1", confirmWord: null });
  });

  it("a new token is shown once, copied through the clipboard, and forgotten when closed", async () => {
    const { b, invoke } = backend();
    const written: string[] = [];
    const { c } = controller(invoke, { writeText: async (s) => void written.push(s) });
    await c.load();
    await c.createToken("  教务系统 ", "read");
    expect(b.calls.find(([n]) => n === "http_api_create_token")?.[1]).toEqual({ libPath: "/lib", name: "教务系统", scope: "read" });
    expect(c.state().created?.token).toBe("secret-1");
    expect(c.state().tokens.map((t) => t.name)).toEqual(["教务系统"]);
    // Nothing is said to be copied before it was.
    expect(c.state().createdCopied).toBe(false);
    await c.copyCreated();
    expect(written).toEqual(["secret-1"]);
    expect(c.state().createdCopied).toBe(true);
    c.closeCreated();
    expect(c.state().createdCopied).toBe(false);
    expect(JSON.stringify(c.state())).not.toContain("secret-1");
  });

  it("a copy that failed leaves the new token's box saying nothing was copied", async () => {
    const { invoke } = backend();
    const { c } = controller(invoke, {
      writeText: async () => {
        throw new Error("denied");
      },
    });
    await c.load();
    await c.createToken("教务系统", "read");
    await c.copyCreated();
    expect(c.state().created?.token).toBe("secret-1");
    expect(c.state().createdCopied).toBe(false);
  });

  it("an empty name creates nothing; revoking marks the token revoked in the list", async () => {
    const { b, invoke } = backend();
    const { c } = controller(invoke);
    await c.load();
    await c.createToken("   ", "read_write");
    expect(b.calls.some(([n]) => n === "http_api_create_token")).toBe(false);
    await c.createToken("脚本", "read_write");
    await c.revoke(1);
    expect(b.calls.find(([n]) => n === "http_api_revoke_token")?.[1]).toEqual({ libPath: "/lib", id: 1 });
    expect(c.state().tokens[0].revokedAt).toBe("2026-01-02 00:00:00");
  });

  it("asks before revoking the chosen token: cancelling keeps it, confirming revokes that one", async () => {
    const { b, invoke } = backend();
    const { c, toasts } = controller(invoke);
    await c.load();
    await c.createToken("教务系统", "read");
    await c.createToken("脚本", "read_write");
    const revoked = () => b.calls.filter(([n]) => n === "http_api_revoke_token").map(([, a]) => a);
    c.askRevoke(2);
    expect(c.state().revokeConfirm?.name).toBe("脚本");
    c.cancelRevoke();
    expect(c.state().revokeConfirm).toBeNull();
    expect(revoked()).toEqual([]);
    c.askRevoke(2);
    await c.confirmRevoke();
    expect(revoked()).toEqual([{ libPath: "/lib", id: 2 }]);
    expect(c.state().tokens.map((k) => [k.id, k.revokedAt !== null])).toEqual([[1, false], [2, true]]);
    expect(c.state().revokeConfirm).toBeNull();
    expect(toasts.at(-1)?.text).toBe("settings:restApi.toast.revoked");
    // An unknown id asks nothing and so revokes nothing.
    c.askRevoke(9);
    await c.confirmRevoke();
    expect(revoked()).toHaveLength(1);
  });

  it("the call count is read again on request", async () => {
    const { b, invoke } = backend();
    const { c } = controller(invoke);
    await c.load();
    b.count = 12;
    await c.refreshCalls();
    expect(c.state().calls).toBe(12);
  });
});
