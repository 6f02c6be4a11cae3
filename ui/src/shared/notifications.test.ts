import { describe, expect, it, vi } from "vitest";
import type { NotificationFacility } from "./backend";
import { notifyScene, readNotificationSettings, runFirstRunStep } from "./notifications";
import { memoryStore } from "./testing";

function facility(grantedAtFirst: boolean, answer: "granted" | "denied") {
  let granted = grantedAtFirst;
  const f = {
    isPermissionGranted: vi.fn(async () => granted),
    requestPermission: vi.fn(async () => {
      granted = answer === "granted";
      return answer;
    }),
    sendNotification: vi.fn(),
  } satisfies NotificationFacility;
  return f;
}

const TEXTS = { title: "开启系统通知？", body: "导入或 AI 任务完成时提醒你" };

describe("the first-run notification step", () => {
  // [stored, permission before, answer, asked, sent, banner]
  it.each([
    ["a new user who allows", {}, false, "granted", true, true, false],
    ["a new user who already allowed", {}, true, "granted", false, true, false],
    ["a new user who refuses", {}, false, "denied", true, false, true],
    ["a user with a theme", { "kv-theme": '"dark"' }, false, "granted", false, false, false],
    ["a user with a theme and permission", { "kv-theme": '"dark"' }, true, "granted", false, false, false],
    ["notifications switched off", { "kovrin.notifications": '{"enabled":false}' }, false, "granted", false, false, false],
    ["a second start", { "kovrin.notifications.first-run-seen": "1" }, false, "granted", false, false, false],
  ] as const)("%s", async (_name, stored, before, answer, asked, sent, banner) => {
    const store = memoryStore({ ...stored });
    const f = facility(before, answer);
    expect(await runFirstRunStep(store, async () => f, TEXTS)).toBe(banner);
    expect(f.requestPermission.mock.calls.length > 0).toBe(asked);
    expect(f.sendNotification.mock.calls).toEqual(sent ? [[TEXTS]] : []);
    if (!("kovrin.notifications" in stored)) expect(store.data.get("kovrin.notifications.first-run-seen")).toBe("1");
  });

  it("a missing facility is logged and shows no banner", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(await runFirstRunStep(memoryStore(), () => Promise.reject(new Error("none")), TEXTS)).toBe(false);
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });
});

describe("scene notices", () => {
  it.each([
    [{}, "updates", true],
    [{ "kovrin.notifications": '{"enabled":true,"scenes":{"updates":false}}' }, "updates", false],
    [{ "kovrin.notifications": '{"enabled":true,"scenes":{"updates":false}}' }, "import", true],
    [{ "kovrin.notifications": '{"enabled":false,"scenes":{"ai":true}}' }, "ai", false],
    [{ "kovrin.notifications": "not json" }, "ai", true],
  ] as const)("%j for %s sends: %s", async (stored, scene, sent) => {
    const f = facility(false, "granted");
    await notifyScene(memoryStore({ ...stored }), async () => f, scene, { title: "t", body: "b" });
    expect(f.sendNotification.mock.calls.length).toBe(sent ? 1 : 0);
  });

  it("permission refused sends nothing", async () => {
    const f = facility(false, "denied");
    await notifyScene(memoryStore(), async () => f, "import", { title: "t", body: "b" });
    expect(f.requestPermission).toHaveBeenCalledTimes(1);
    expect(f.sendNotification).not.toHaveBeenCalled();
  });

  it("switches missing from the record are on", () => {
    expect(readNotificationSettings(memoryStore({ "kovrin.notifications": '{"scenes":{"ai":false}}' }))).toEqual({
      enabled: true,
      scenes: { import: true, ai: false, updates: true },
    });
  });
});
