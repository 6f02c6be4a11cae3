import { describe, expect, it } from "vitest";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { BIND_POLL_MS, WechatController, cutMessage } from "./wechat";

const fault = (code: string, detail: string) => ({ kind: "command", code, messageKey: "errors.wechat", detail, context: null });

/** A WeChat service: bound after `scansAfter` status looks once a code was asked for. */
function service(opts: { signedIn?: boolean; scansAfter?: number; expiresIn?: number; refusePrefs?: string } = {}) {
  const s = { bound: false, asked: false, looks: 0, categories: ["sync_event"], opened: [] as string[] };
  const back = new FakeBackend(
    {
      wechat_bind_status: () => {
        if (s.asked && ++s.looks >= (opts.scansAfter ?? 1)) s.bound = true;
        return { bound: s.bound, categories: s.bound ? [...s.categories] : null, unsubscribed: false };
      },
      wechat_bind_request_qrcode: () => {
        s.asked = true;
        return { qrcodeUrl: "https://qr.example/t1", sceneId: 7, expiresIn: opts.expiresIn ?? 600 };
      },
      wechat_subscribe_status: () => ({ authorizedCategories: [], configuredCategories: [...s.categories] }),
      wechat_set_preferences: ({ categories }) => {
        if (opts.refusePrefs) throw fault("E-WECHAT-INVALID-REQUEST", opts.refusePrefs);
        s.categories = categories;
        return null;
      },
      wechat_subscribe_authorize: () => "https://mp.example/authorize?x=1",
      wechat_unbind: () => {
        s.bound = false;
        s.asked = false;
        return null;
      },
    },
    {
      before: () => {
        if (opts.signedIn === false) throw fault("E-WECHAT-NOT-LOGGED-IN", "尚未登录（keychain 无 access token）");
      },
    },
  );
  return { s, back, invoke: back.invoke };
}

function make(opts: Parameters<typeof service>[0] = {}) {
  const svc = service(opts);
  const toasts: { level: string; text: string }[] = [];
  let clock = 0;
  const waits: number[] = [];
  const w = new WechatController({
    invoke: svc.invoke,
    toast: (x) => toasts.push(x),
    t: (k, v) => (v?.error ? `${k}|${String(v.error)}` : k),
    wait: async (ms) => {
      waits.push(ms);
      clock += ms;
    },
    now: () => clock,
    open: async (url) => void svc.s.opened.push(url),
  });
  return { ...svc, w, toasts, waits };
}

describe("WechatController", () => {
  it("signed out there is nothing to bind", async () => {
    const { w } = make({ signedIn: false });
    await w.load();
    expect(w.state().phase).toBe("signedOut");
  });

  it("shows the code and asks again every poll until the phone bound it", async () => {
    const { w, toasts, waits, back } = make({ scansAfter: 3 });
    await w.load();
    expect(w.state().phase).toBe("unbound");
    const phases: string[] = [];
    w.subscribe(() => phases.push(w.state().phase));
    await w.bind();
    expect(phases).toContain("scanning");
    expect(waits).toEqual([BIND_POLL_MS, BIND_POLL_MS, BIND_POLL_MS]);
    expect(w.state().phase).toBe("bound");
    expect(w.state().qrcode).toBeNull();
    expect(w.state().subscribe?.configuredCategories).toEqual(["sync_event"]);
    expect(toasts).toEqual([{ level: "success", text: "settings:wechat.bindSuccess" }]);
    expect(back.callsOf("wechat_bind_request_qrcode")).toHaveLength(1);
  });

  it("gives up when the code expired", async () => {
    const { w, toasts, waits } = make({ scansAfter: 1000, expiresIn: 5 });
    await w.load();
    await w.bind();
    expect(waits).toEqual([BIND_POLL_MS, BIND_POLL_MS, BIND_POLL_MS]);
    expect(w.state().phase).toBe("unbound");
    expect(toasts).toEqual([{ level: "warning", text: "settings:wechat.bindTimeout" }]);
  });

  it("stopping ends the asking", async () => {
    const { w, back } = make({ scansAfter: 1000 });
    await w.load();
    const bound = w.bind();
    await Promise.resolve();
    w.stop();
    await bound;
    expect(w.state().phase).toBe("unbound");
    expect(back.callsOf("wechat_bind_status").length).toBeLessThanOrEqual(2);
  });

  it("adds a category keeping the others, in the fixed order", async () => {
    const { w, back } = make({ scansAfter: 1 });
    await w.bind();
    await w.setCategory("release_announcement", true);
    expect(back.callsOf("wechat_set_preferences")[0]).toEqual({ categories: ["sync_event", "release_announcement"] });
    await w.setCategory("sync_event", false);
    expect(w.state().status?.categories).toEqual(["release_announcement"]);
  });

  it("a refused preference shows the message cut to 120 characters and keeps the choice", async () => {
    const long = "偏".repeat(150);
    const { w, toasts } = make({ scansAfter: 1, refusePrefs: long });
    await w.bind();
    toasts.length = 0;
    await w.setCategory("release_announcement", true);
    expect(toasts).toEqual([{ level: "error", text: `settings:wechat.preferencesError|${"偏".repeat(120)}` }]);
    expect(w.state().status?.categories).toEqual(["sync_event"]);
  });

  it("opens the authorisation page and unbinds only after the confirmation", async () => {
    const { w, s, back } = make({ scansAfter: 1 });
    await w.bind();
    await w.authorize();
    expect(s.opened).toEqual(["https://mp.example/authorize?x=1"]);
    w.askUnbind();
    expect(w.state().confirmUnbind).toBe(true);
    expect(back.names().includes("wechat_unbind")).toBe(false);
    await w.unbind();
    expect(w.state().phase).toBe("unbound");
  });
});

describe("cutMessage", () => {
  it.each([
    ["短消息", "短消息"],
    ["x".repeat(120), "x".repeat(120)],
    ["x".repeat(121), "x".repeat(120)],
    ["😀".repeat(130), "😀".repeat(120)],
  ])("%j", (detail, want) => {
    expect(cutMessage({ code: "E", detail }, (k) => k)).toBe(want);
  });
});

describe("a session lost while the tab is open", () => {
  it("is told in the catalogue's words, not the credential store's", async () => {
    const session: { signedIn?: boolean } = {};
    const { w, toasts } = make(session);
    await w.load();
    await w.bind();
    // Signed out elsewhere: the service refuses every call from now on.
    session.signedIn = false;
    toasts.length = 0;
    await w.unbind();
    expect(toasts).toEqual([{ level: "error", text: "settings:wechat.unbindError|errors:account.notSignedIn" }]);
  });
});
