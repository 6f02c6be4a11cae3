import { describe, expect, it } from "vitest";
import { FakeBackend, type CommandHandlers } from "./fakeInvoke";

describe("the fake back end", () => {
  it("hands each handler the arguments as sent, defaults filled in and undefined keys left out, and records them", async () => {
    const seen: unknown[] = [];
    const back = new FakeBackend({
      telemetry_view_history: (args) => (seen.push(args), []),
      ai_update_settings: (args) => {
        seen.push(args);
        throw { code: "E-CMD-IO", detail: "满" };
      },
    });
    await back.invoke("telemetry_view_history");
    await expect(back.invoke("ai_update_settings", { libPath: "/l", defaultProvider: null, ollamaEndpoint: null, lmstudioEndpoint: undefined, selectedModel: "m" })).rejects.toEqual({ code: "E-CMD-IO", detail: "满" });
    expect(seen).toEqual([{ limit: 50 }, { libPath: "/l", defaultProvider: null, ollamaEndpoint: null, selectedModel: "m" }]);
    expect(back.calls.map(([name]) => name)).toEqual(["telemetry_view_history", "ai_update_settings"]);
    expect(Object.keys(back.callsOf("ai_update_settings")[0])).not.toContain("lmstudioEndpoint");
  });

  it("rejects a command without a handler as the shell does, and lets the hook refuse any call", async () => {
    let down = false;
    const back = new FakeBackend(
      { subjects: () => [{ name: "数学", count: 3 }] },
      {
        before: () => {
          if (down) throw "服务不可用";
        },
      },
    );
    await expect(back.invoke("facets", { excludeIds: [] })).rejects.toBe("Command facets not found");
    expect(await back.invoke("subjects")).toEqual([{ name: "数学", count: 3 }]);
    down = true;
    await expect(back.invoke("subjects")).rejects.toBe("服务不可用");
    expect(back.names()).toEqual(["facets", "subjects", "subjects"]);
  });

  it("reads its table at each call: a handler set later, by the table or by on and onRaw, answers", async () => {
    const table: CommandHandlers = {};
    const back = new FakeBackend(table);
    await expect(back.invoke("subjects")).rejects.toBe("Command subjects not found");
    table.subjects = () => [{ name: "物理", count: 1 }];
    expect(await back.invoke("subjects")).toEqual([{ name: "物理", count: 1 }]);
    back.on("subjects", () => [{ name: "化学", count: 2 }]);
    expect(await back.invoke("subjects")).toEqual([{ name: "化学", count: 2 }]);
    back.onRaw("subjects", () => "不是列表");
    expect(await back.invoke("subjects")).toBe("不是列表");
    // The names of the object's prototype are no commands.
    await expect(back.invoke("toString" as "subjects")).rejects.toBe("Command toString not found");
  });
});
