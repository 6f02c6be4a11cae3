// How the interface tells a feature this build does not provide from a failing one: by the
// shell's fixed answer for a command without a row, for that very command, never by wording.
import { afterEach, describe, expect, it, vi } from "vitest";
import { setShell } from "../ipc/shell";
import { FakeShell, settle } from "../ipc/testing/fakeShell";
import { checkUpdate, featureAbsent, isAbsentCommand, UpdaterUnavailable } from "./backend";
import { UpdateController } from "../app/update";

afterEach(() => setShell(undefined));

describe("isAbsentCommand", () => {
  const cases: [string, unknown, string, boolean][] = [
    ["the shell's answer for that command", "Command auth_get_session not found", "auth_get_session", true],
    ["the answer for a shell command", "Command plugin:updater|check not found", "plugin:updater|check", true],
    ["the answer for another command", "Command auth_logout not found", "auth_get_session", false],
    ["a name that only begins the same", "Command auth_get_session_x not found", "auth_get_session", false],
    ["more text around it", "失败：Command auth_get_session not found", "auth_get_session", false],
    ["the access refusal", "Command plugin:updater|check not allowed by ACL", "plugin:updater|check", false],
    ["English wording of absence", "updater not available", "plugin:updater|check", false],
    ["Chinese wording of absence", "此平台的窗口外壳不提供该功能：plugin:updater|check", "plugin:updater|check", false],
    [
      "an application error that quotes the text",
      { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "Command auth_get_session not found" },
      "auth_get_session",
      false,
    ],
    ["an Error object with the text", new Error("Command auth_get_session not found"), "auth_get_session", false],
    ["no value", undefined, "auth_get_session", false],
  ];
  it.each(cases)("%s", (_what, error, name, absent) => {
    expect(isAbsentCommand(error, name)).toBe(absent);
  });
});

describe("featureAbsent", () => {
  it("logs each absent command once through the back end's log, and real failures not at all", async () => {
    const shell = new FakeShell().on("log", () => null);
    setShell(shell);
    expect(featureAbsent("one_absent_command", "Command one_absent_command not found")).toBe(true);
    expect(featureAbsent("one_absent_command", "Command one_absent_command not found")).toBe(true);
    expect(featureAbsent("other_absent_command", "Command other_absent_command not found")).toBe(true);
    expect(featureAbsent("failing_command", "磁盘已满")).toBe(false);
    await settle();
    expect(shell.callsOf("log").map((c) => c.args.fields)).toEqual([
      { command: "one_absent_command" },
      { command: "other_absent_command" },
    ]);
  });
});

describe("checkUpdate", () => {
  it("a shell without the updater's command is UpdaterUnavailable", async () => {
    setShell(new FakeShell().on("log", () => null));
    await expect(checkUpdate()).rejects.toBeInstanceOf(UpdaterUnavailable);
  });

  const failures: [string, unknown][] = [
    ["the access refusal", "Command plugin:updater|check not allowed by ACL"],
    ["a text that says not available", "update server not available"],
    ["another command's absence", "Command plugin:updater|download not found"],
    ["an application error", { kind: "external", provider: "updater", code: "E-EXT-UPDATER", detail: "timeout" }],
  ];
  it.each(failures)("%s stays a failure of the check", async (_what, answer) => {
    setShell(
      new FakeShell().on("plugin:updater|check", () => {
        throw answer;
      }),
    );
    const outcome = await checkUpdate().then(
      () => "resolved",
      (e: unknown) => e,
    );
    expect(outcome).toBe(answer);
  });

  it("an update found and none found", async () => {
    setShell(new FakeShell().on("plugin:updater|check", () => ({ rid: 7, version: "0.8.0" })));
    expect((await checkUpdate())?.version).toBe("0.8.0");
    setShell(new FakeShell().on("plugin:updater|check", () => null));
    expect(await checkUpdate()).toBeNull();
  });

  it("the update state of a shell without updater returns to idle, not error", async () => {
    setShell(new FakeShell().on("log", () => null));
    const log = vi.fn();
    const c = new UpdateController({ check: checkUpdate, prepareForUpdate: vi.fn(), relaunch: vi.fn(), notifyDownloaded: vi.fn(), log });
    await c.checkNow();
    expect(c.state()).toEqual({ kind: "idle" });
    expect(log.mock.calls.map(([m]) => m)).toEqual(["updater unavailable"]);
  });
});
