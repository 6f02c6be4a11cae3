import { describe, expect, it } from "vitest";
import type { ContributionSummary } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { ContributionsController, contributionStatus } from "./contributions";

const fault = (detail: string) => ({ kind: "command", code: "E-CONTRIB-INTERNAL", messageKey: "errors.contrib.internal", detail, context: null });
const entry = (id: string, revokedAt: string | null = null, purgeCompletedAt: string | null = null): ContributionSummary => ({
  contributionId: id,
  questionHash: `hash-${id}`,
  contributedAt: "2026-12-01T08:00:00Z",
  revokedAt,
  purgeCompletedAt,
});

/** A service with contributions in memory; `down` makes the next calls fail. */
function service(ids: string[]) {
  const s = { rows: ids.map((id) => entry(id)), down: false };
  const up = () => {
    if (s.down) throw fault("服务暂不可用");
  };
  const back = new FakeBackend({
    contribution_list: () => {
      up();
      return { contributions: s.rows.map((r) => ({ ...r })), activeCount: s.rows.filter((r) => !r.revokedAt).length };
    },
    contribution_revoke: ({ target }) => {
      up();
      let n = 0;
      s.rows = s.rows.map((r) => (!r.revokedAt && (target.kind === "all" || r.contributionId === target.contributionId) ? (n++, { ...r, revokedAt: "2026-12-02T00:00:00Z" }) : r));
      return { revoked: n };
    },
  });
  return { s, back, invoke: back.invoke };
}

function make(ids: string[]) {
  const svc = service(ids);
  const toasts: { level: string; text: string }[] = [];
  const c = new ContributionsController({ invoke: svc.invoke, toast: (x) => toasts.push(x), t: (k, v) => (v?.error ? `${k}|${String(v.error)}` : k) });
  return { ...svc, c, toasts };
}

describe("ContributionsController", () => {
  it.each([
    ["signed out", "E-CONTRIB-NOT-LOGGED-IN", "尚未登录（keychain 无 access token）", []],
    ["signed out, code with underscores", "E_CONTRIB_NOT_LOGGED_IN", "尚未登录（keychain 无 access token）", []],
    ["the service failing", "E-CONTRIB-INTERNAL", "服务暂不可用", [{ level: "error", text: "服务暂不可用" }]],
  ])("a list that cannot be read %s shows an empty list and toasts %j", async (_, code, detail, want) => {
    const toasts: { level: string; text: string }[] = [];
    const back = new FakeBackend({
      contribution_list: () => {
        throw { kind: "command", code, messageKey: "errors.contribution", detail, context: null };
      },
    });
    const c = new ContributionsController({ invoke: back.invoke, toast: (x) => toasts.push(x), t: (k) => k });
    await c.load();
    expect(c.state().list).toEqual([]);
    expect(toasts).toEqual(want);
  });

  it("a revocation refused as signed out says to sign in, in the catalogue's words", async () => {
    const { back, c, toasts } = make(["c-1"]);
    await c.load();
    back.on("contribution_revoke", () => {
      throw { kind: "command", code: "E-CONTRIB-NOT-LOGGED-IN", messageKey: "errors.contribution", detail: "尚未登录（keychain 无 access token）", context: null };
    });
    await c.revoke("c-1");
    expect(toasts).toEqual([{ level: "error", text: "settings:contributions.revokeError|errors:account.notSignedIn" }]);
  });

  it("revokes one contribution by its id and reloads the list", async () => {
    const { back, c, toasts } = make(["c-1", "c-2"]);
    await c.load();
    expect(c.state().activeCount).toBe(2);
    await c.revoke("c-2");
    expect(back.calls[1]).toEqual(["contribution_revoke", { target: { kind: "single", contributionId: "c-2" } }]);
    expect(c.state().list?.map((r) => [r.contributionId, contributionStatus(r)])).toEqual([
      ["c-1", "settings:contributions.status.active"],
      ["c-2", "settings:contributions.status.revokingAlmostDone"],
    ]);
    expect(c.state().activeCount).toBe(1);
    expect(toasts).toEqual([{ level: "success", text: "settings:contributions.revokeSuccess" }]);
  });

  it("revokes all only through the confirmation, which closes", async () => {
    const { back, c } = make(["c-1", "c-2"]);
    await c.load();
    c.askRevokeAll();
    expect(c.state().confirmAll).toBe(true);
    await c.revokeAll();
    expect(c.state().confirmAll).toBe(false);
    expect(back.callsOf("contribution_revoke")).toEqual([{ target: { kind: "all" } }]);
    expect(c.state().activeCount).toBe(0);
  });

  it("a failing service keeps the list shown and says why", async () => {
    const { s, c, toasts } = make(["c-1"]);
    await c.load();
    s.down = true;
    await c.revoke("c-1");
    expect(toasts).toEqual([
      { level: "error", text: "settings:contributions.revokeError|服务暂不可用" },
      { level: "error", text: "服务暂不可用" },
    ]);
    expect(c.state().list?.map((r) => r.contributionId)).toEqual(["c-1"]);
    expect(c.state().busy).toBe(false);
  });

  it("a first load that fails shows an empty list rather than loading forever", async () => {
    const { s, c } = make([]);
    s.down = true;
    await c.load();
    expect(c.state().list).toEqual([]);
  });

  it.each([
    [entry("a"), "settings:contributions.status.active"],
    [entry("b", "2026-12-02T00:00:00Z"), "settings:contributions.status.revokingAlmostDone"],
    [entry("c", "2026-12-02T00:00:00Z", "2026-12-03T00:00:00Z"), "settings:contributions.status.purged"],
  ])("status of %j", (c, want) => {
    expect(contributionStatus(c)).toBe(want);
  });
});
