import { afterEach, describe, expect, it } from "vitest";
import { acceptPanelUrl, makeSessionNonce, PluginPanelBridge, type PanelDeps } from "./pluginPanel";

describe("panel address", () => {
  it.each([
    ["plugin-panel://localhost/demo/index.html", true],
    ["http://plugin-panel.localhost/demo/index.html", true],
    ["http://plugin-panel.localhost/demo", true],
    ["plugin-panel://localhost/other/index.html", false],
    ["plugin-panel://localhost/demox/index.html", false],
    ["plugin-panel://evil/demo/index.html", false],
    ["https://plugin-panel.localhost/demo/index.html", false],
    ["http://plugin-panel.localhost:8080/demo/index.html", false],
    ["http://plugin-panel.localhost.evil.com/demo/", false],
    ["http://localhost/demo/", false],
    ["javascript:alert(1)", false],
    ["demo/index.html", false],
  ])("%s accepted: %s", (url, ok) => {
    expect(acceptPanelUrl(url, "demo")).toBe(ok);
  });
});

describe("session nonce", () => {
  it("is 24 bytes as 48 lower-case hex characters", () => {
    expect(makeSessionNonce((b) => b.fill(0xab))).toBe("ab".repeat(24));
    expect(makeSessionNonce()).toMatch(/^[0-9a-f]{48}$/);
  });
});

describe("panel bridge", () => {
  const open: MessagePort[] = [];
  afterEach(() => {
    for (const p of open.splice(0)) p.close();
  });

  function setup(invoke: PanelDeps["invoke"] = async (a) => ({ echoed: a })) {
    let n = 0;
    const bridge = new PluginPanelBridge("demo", () => "/lib", { invoke, nonce: () => `nonce-${++n}` });
    const frames: { init: unknown; port: MessagePort }[] = [];
    const frame = {
      postMessage: (message: unknown, origin: string, transfer: Transferable[]) => {
        expect(origin).toBe("*");
        const port = transfer[0] as MessagePort;
        open.push(port);
        frames.push({ init: message, port });
      },
    };
    return { bridge, frame, frames };
  }

  /** Sends the messages from the frame's end and collects the answers: waits for `expected` of
   *  them however slowly the machine delivers them, then a moment more for any that should not
   *  come. */
  async function exchange(port: MessagePort, messages: unknown[], expected = 0): Promise<unknown[]> {
    const answers: unknown[] = [];
    port.onmessage = (ev: MessageEvent) => answers.push(ev.data);
    for (const m of messages) port.postMessage(m);
    while (answers.length < expected) await new Promise((r) => setTimeout(r, 5));
    await new Promise((r) => setTimeout(r, 30));
    return answers;
  }

  it("answers accepted requests with result or error detail, echoing the nonce", async () => {
    const { bridge, frame, frames } = setup(async (a) => {
      if (a.method === "fail") throw { kind: "command", code: "E-PLUGIN-X", messageKey: "k", detail: "插件出错" };
      return { got: a };
    });
    bridge.connect(frame);
    expect(frames[0].init).toEqual({ type: "init", sessionNonce: "nonce-1" });
    const answers = await exchange(
      frames[0].port,
      [
        { method: "list", requestId: "1", sessionNonce: "nonce-1", params: { a: 1 } },
        { method: "fail", requestId: "2", sessionNonce: "nonce-1" },
      ],
      2,
    );
    expect(answers).toEqual([
      { requestId: "1", result: { got: { pluginId: "demo", libPath: "/lib", method: "list", params: { a: 1 } } }, sessionNonce: "nonce-1" },
      { requestId: "2", error: "插件出错", sessionNonce: "nonce-1" },
    ]);
    bridge.close();
  });

  it("relays with the plug-in id and library of its own frame, whatever the panel names", async () => {
    const { bridge, frame, frames } = setup();
    bridge.connect(frame);
    const answers = await exchange(frames[0].port, [
      {
        method: "kv.get",
        requestId: "1",
        sessionNonce: "nonce-1",
        pluginId: "other",
        libPath: "/elsewhere",
        params: { key: "k", pluginId: "other" },
      },
    ], 1);
    expect(answers).toEqual([
      {
        requestId: "1",
        result: { echoed: { pluginId: "demo", libPath: "/lib", method: "kv.get", params: { key: "k", pluginId: "other" } } },
        sessionNonce: "nonce-1",
      },
    ]);
    bridge.close();
  });

  it.each([
    ["a wrong nonce", { method: "m", requestId: "1", sessionNonce: "nonce-9" }],
    ["no nonce", { method: "m", requestId: "1" }],
    ["a number requestId", { method: "m", requestId: 1, sessionNonce: "nonce-1" }],
    ["no method", { requestId: "1", sessionNonce: "nonce-1" }],
    ["an array", ["m", "1", "nonce-1"]],
    ["null", null],
    ["a string", "m"],
  ])("leaves a message with %s unanswered", async (_label, message) => {
    const { bridge, frame, frames } = setup();
    bridge.connect(frame);
    expect(await exchange(frames[0].port, [message])).toEqual([]);
    bridge.close();
  });

  it("after a reload the old nonce and the old channel get no answer", async () => {
    const { bridge, frame, frames } = setup();
    bridge.connect(frame);
    bridge.connect(frame);
    expect(frames[1].init).toEqual({ type: "init", sessionNonce: "nonce-2" });
    expect(await exchange(frames[1].port, [{ method: "m", requestId: "1", sessionNonce: "nonce-1" }])).toEqual([]);
    expect(await exchange(frames[0].port, [{ method: "m", requestId: "1", sessionNonce: "nonce-1" }])).toEqual([]);
    const ok = await exchange(frames[1].port, [{ method: "m", requestId: "2", sessionNonce: "nonce-2" }], 1);
    expect(ok).toHaveLength(1);
    bridge.close();
  });

  it("drops an answer that arrives after the panel closed", async () => {
    let finish!: (v: unknown) => void;
    const { bridge, frame, frames } = setup(() => new Promise((r) => (finish = r)));
    bridge.connect(frame);
    const port = frames[0].port;
    const answers: unknown[] = [];
    port.onmessage = (ev: MessageEvent) => answers.push(ev.data);
    port.postMessage({ method: "slow", requestId: "1", sessionNonce: "nonce-1" });
    await new Promise((r) => setTimeout(r, 20));
    bridge.close();
    finish("late");
    await new Promise((r) => setTimeout(r, 20));
    expect(answers).toEqual([]);
  });
});
