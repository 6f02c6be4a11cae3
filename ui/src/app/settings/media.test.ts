import { describe, expect, it } from "vitest";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { MediaController } from "./media";

const ioError = (detail: string) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail, context: null });
const SERVER = { addr: "192.168.1.5:8800", token: "m-tok" };

function make(status: () => Promise<typeof SERVER | null>) {
  const back = new FakeBackend({
    media_server_status: status,
    stop_media_server: () => Promise.reject(ioError("端口被占用")),
    start_media_server: () => Promise.reject(ioError("端口被占用")),
  });
  const toasts: string[] = [];
  const c = new MediaController({ invoke: back.invoke, libPath: "/lib", toast: (x) => toasts.push(`${x.level} ${x.text}`), t: (k, v) => `${k}|${String(v?.error)}` });
  return { c, back, toasts };
}

describe("MediaController", () => {
  it("an unreadable status shows the server stopped and says why", async () => {
    const h = make(() => Promise.reject(ioError("读不了")));
    expect(h.c.state().server).toBeUndefined();
    await h.c.load();
    expect(h.c.state().server).toBeNull();
    expect(h.toasts).toEqual(["error library:media.startFail|读不了"]);
  });

  it.each([
    ["a running server that cannot be stopped stays shown", SERVER, "stop_media_server", "error library:media.stopFail|端口被占用"],
    ["a stopped one that cannot be started stays stopped", null, "start_media_server", "error library:media.startFail|端口被占用"],
  ])("%s", async (_name, server, command, toast) => {
    const h = make(async () => server);
    await h.c.load();
    await h.c.toggle();
    expect(h.back.names()).toEqual(["media_server_status", command]);
    expect(h.c.state()).toMatchObject({ server, busy: false });
    expect(h.toasts).toEqual([toast]);
  });
});
