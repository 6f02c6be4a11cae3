import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  getQuestions,
  getTelemetryConsent,
  invokeCommand,
  invokeQuiet,
  isQuietCommand,
  log,
  setTelemetryClientReady,
  telemetryErrorCode,
} from "./invoke";
import { setShell } from "./shell";
import { FakeShell, settle } from "./testing/fakeShell";

let shell: FakeShell;

beforeEach(() => {
  shell = new FakeShell().on("telemetry_capture", () => null);
  setShell(shell);
  setTelemetryClientReady(true);
});

afterEach(() => {
  setShell(undefined);
  setTelemetryClientReady(false);
});

const captured = () =>
  shell.callsOf("telemetry_capture").map((c) => {
    const e = c.args.event as { event: string; distinct_id: string; properties: Record<string, unknown> };
    expect(e.distinct_id).toBe("");
    return [e.event, e.properties] as const;
  });

describe("error code for telemetry", () => {
  it.each([
    [new Error("failed: E-CMD-IO at x"), { code: "E-CMD-IO", kind: "error" }],
    [new Error("plain failure"), { code: "unknown", kind: "error" }],
    [{ kind: "command", code: "E-CMD-LOCK" }, { code: "E-CMD-LOCK", kind: "command" }],
    [{ kind: "lint", rule: "V-TEX-BRACE", code: 5 }, { code: "V-TEX-BRACE", kind: "lint" }],
    [{ kind: 3 }, { code: "unknown", kind: "unknown" }],
    [["E-X"], { code: "unknown", kind: "unknown" }],
    ["[E-CMD-PARSE] 草稿 id 不合法", { code: "E-CMD-PARSE", kind: "string" }],
    ["Command foo not found", { code: "unknown", kind: "string" }],
    [null, { code: "unknown", kind: "unknown" }],
    [undefined, { code: "unknown", kind: "unknown" }],
    [42, { code: "unknown", kind: "unknown" }],
  ])("%j → %j", (error, expected) => {
    expect(telemetryErrorCode(error)).toEqual(expected);
  });
});

describe("invokeCommand and invokeQuiet", () => {
  it("reports command.invoked after a success", async () => {
    shell.on("subjects", () => [{ name: "数学", count: 2 }]);
    await expect(invokeCommand("subjects", {})).resolves.toEqual([{ name: "数学", count: 2 }]);
    const events = captured();
    expect(events.map((e) => e[0])).toEqual(["command.invoked"]);
    expect(events[0][1]).toMatchObject({ commandName: "subjects" });
    expect(typeof events[0][1].durationMs).toBe("number");
  });

  it("on failure reports error.occurred, then command.invoked, and rejects with the same value", async () => {
    const err = { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "题库尚未加载" };
    shell.on("search", () => {
      throw err;
    });
    const rejection = await invokeCommand("search", { query: {} }).catch((e: unknown) => e);
    expect(rejection).toBe(err);
    expect(captured()).toEqual([
      ["error.occurred", { code: "E-CMD-IO", kind: "command" }],
      ["command.invoked", expect.objectContaining({ commandName: "search" })],
    ]);
  });

  it.each(["telemetry_get_consent", "crash_consent_state", "telemetry_view_history", "interface_log_recent", "export_logs_bundle", "telemetry_record_app_start", "resolve_media", "render_concurrency_limit", "render_rich_block", "save_question_card_png"])(
    "%s is quiet even through invokeCommand",
    async (name) => {
      expect(isQuietCommand(name)).toBe(true);
      shell.onRaw(name, () => {
        throw "boom E-MEDIA-NOT-FOUND";
      });
      await expect(invokeCommand(name as "resolve_media", { library: "l", questionId: "q", filename: "f" })).rejects.toBe("boom E-MEDIA-NOT-FOUND");
      expect(captured()).toEqual([]);
    },
  );

  it.each(["log", "event_nonce", "search", "scan_library"])("%s is reported", (name) => {
    expect(isQuietCommand(name)).toBe(false);
  });

  it("sends nothing to telemetry while the analytics client is not set up; consent then reads false", async () => {
    setTelemetryClientReady(false);
    shell.on("subjects", () => []).on("telemetry_get_consent", () => true);
    await invokeCommand("subjects", {});
    await expect(getTelemetryConsent()).resolves.toBe(false);
    expect(shell.callsOf("telemetry_capture")).toEqual([]);
    expect(shell.callsOf("telemetry_get_consent")).toEqual([]);
    setTelemetryClientReady(true);
    await expect(getTelemetryConsent()).resolves.toBe(true);
  });

  it("a failing telemetry_capture does not disturb the call", async () => {
    shell.on("telemetry_capture", () => {
      throw "store down";
    });
    shell.on("subjects", () => []);
    await expect(invokeCommand("subjects", {})).resolves.toEqual([]);
  });

  it.each([
    ["create_library", { location: "/t", name: "n", subject: "数学", stage: "高中" }, { location: "/t", name: "n", subject: "数学", stage: "高中", force: false }],
    ["create_library", { location: "/t", name: "n", subject: "s", stage: "g", force: true }, { location: "/t", name: "n", subject: "s", stage: "g", force: true }],
    ["telemetry_view_history", {}, { limit: 50 }],
    ["ai_admin_logs_query", { userId: null, provider: null, status: "ok" }, { userId: null, provider: null, status: "ok", offset: 0, limit: 100 }],
    ["import_stage_text", { libPath: "/l", fileName: "a.txt", content: "x", intent: undefined }, { libPath: "/l", fileName: "a.txt", content: "x" }],
    ["export_library", { library: "/l", questionIds: null, outPath: "/o.kvpack" }, { library: "/l", questionIds: null, outPath: "/o.kvpack" }],
  ])("%s sends defaults for keys left out and drops undefined ones", async (name, args, sent) => {
    shell.onRaw(name, () => null);
    await invokeQuiet(name as "create_library", args as never);
    expect(shell.callsOf(name)[0].args).toEqual(sent);
  });
});

describe("get_questions", () => {
  it("answers an empty id list itself", async () => {
    await expect(getQuestions([])).resolves.toEqual([]);
    expect(shell.calls).toEqual([]);
  });

  it("asks the back end for a non-empty one", async () => {
    shell.on("get_questions", (a) => (a.ids as string[]).map((qid) => ({ qid, raw: "" })));
    await expect(getQuestions(["q-1"])).resolves.toEqual([{ qid: "q-1", raw: "" }]);
  });
});

describe("log forwarding", () => {
  it("sends level, message and fields to the back end and ignores its failure", async () => {
    shell.on("log", () => {
      throw "log down";
    });
    log("warn", "[tag] hello", { a: 1 });
    log("info", "[tag] bare");
    await settle();
    expect(shell.callsOf("log").map((c) => c.args)).toEqual([
      { level: "warn", message: "[tag] hello", fields: { a: 1 } },
      { level: "info", message: "[tag] bare", fields: null },
    ]);
  });

  it("prints to the console with [log:<level>] outside the shell", () => {
    shell.present = false;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    log("warn", "drop", { event: "e" });
    log("trace", "fine");
    expect(warn).toHaveBeenCalledWith("[log:warn] drop", { event: "e" });
    expect(debug).toHaveBeenCalledWith("[log:trace] fine");
    expect(shell.calls).toEqual([]);
    warn.mockRestore();
    debug.mockRestore();
  });
});
