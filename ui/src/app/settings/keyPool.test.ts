import { describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { AiKeysController } from "./keyPool";

function make(ping: { passed: number; total: number } = { passed: 2, total: 2 }) {
  const back = new FakeBackend({
    ai_set_key: () => null,
    ai_clear_key: () => null,
    ai_ping_key_pool: () => ({ ...ping, failures: [] }),
  });
  const toasts: string[] = [];
  const reload = vi.fn(async () => undefined);
  const c = new AiKeysController({ invoke: back.invoke, libPath: "/lib", reload, toast: (x) => toasts.push(`${x.level} ${x.text}`), t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k) });
  return { c, back, toasts, reload };
}

describe("AiKeysController", () => {
  it("stores the typed lines as one pool, empties the field and reads the settings again; a field of blank lines stores nothing", async () => {
    const h = make();
    h.c.type("deepseek", "\n  \n");
    await h.c.save({ kind: "deep_seek" });
    expect(h.back.calls).toEqual([]);
    h.c.type("deepseek", " sk-1 \n\nsk-2\r\n");
    h.c.type("openai", "sk-o");
    await h.c.save({ kind: "deep_seek" });
    expect(h.back.callsOf("ai_set_key")).toEqual([{ provider: { kind: "deep_seek" }, key: "sk-1\nsk-2" }]);
    expect(h.c.state().typed).toEqual({ deepseek: "", openai: "sk-o" });
    expect(h.toasts).toEqual(['success ai:toast.keysSaved {"count":2}']);
    expect(h.reload).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ passed: 3, total: 3 }, 'success ai:toast.keyPoolPingOk {"count":3}'],
    [{ passed: 1, total: 3 }, 'warning ai:toast.keyPoolPingPartial {"ok":1,"count":3}'],
  ])("a pool test of %j is told as %s", async (ping, toast) => {
    const h = make(ping);
    await h.c.verify({ kind: "qwen" });
    expect(h.back.callsOf("ai_ping_key_pool")).toEqual([{ libPath: "/lib", provider: { kind: "qwen" }, inlineKeys: null }]);
    expect(h.toasts).toEqual([toast]);
  });
});
