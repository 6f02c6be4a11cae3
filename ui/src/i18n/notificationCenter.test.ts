import { describe, expect, it, vi } from "vitest";
import { CENTRE_CAPACITY, crashEntry, nextBlocking, NotificationCenter, platformFromUserAgent } from "./notificationCenter";

describe("NotificationCenter", () => {
  it("keeps the newest 1000: the 1001st entry drops the oldest", () => {
    const centre = new NotificationCenter(() => 5);
    for (let i = 0; i < 1000; i++) centre.add("diagnostic", { n: i });
    expect(centre.list()).toHaveLength(CENTRE_CAPACITY);
    expect(centre.list()[0].error).toEqual({ n: 0 });
    centre.add("problem", { n: 1000 });
    const list = centre.list();
    expect(list).toHaveLength(1000);
    expect(list[0].error).toEqual({ n: 1 });
    expect(list[999].error).toEqual({ n: 1000 });
    expect(list[999].channel).toBe("problem");
  });

  it("entries carry id, time, channel, error and are unread; ids stay unique at one time", () => {
    let t = 1700000000000;
    const centre = new NotificationCenter(() => t);
    const a = centre.add("blocking", "x");
    const b = centre.add("notification", "y");
    t += 1;
    const c = centre.add("problem", "z");
    expect(a).toEqual({ id: "error-1700000000000-1", at: 1700000000000, channel: "blocking", error: "x", read: false });
    expect(b.id).toBe("error-1700000000000-2");
    expect(c.id).toBe("error-1700000000001-3");
  });

  it("marks read, clears, and pushes every change to its watchers", () => {
    const centre = new NotificationCenter(() => 1);
    const seen: number[][] = [];
    const off = centre.subscribe((entries) => seen.push(entries.map((e) => (e.read ? 1 : 0))));
    const a = centre.add("diagnostic", 1);
    centre.add("diagnostic", 2);
    centre.markRead([a.id]);
    centre.markRead([a.id]); // no change, no push
    centre.markAllRead();
    centre.clear();
    off();
    centre.add("diagnostic", 3);
    expect(seen).toEqual([[0], [0, 0], [1, 0], [1, 1], []]);
  });

  it("a watcher that unsubscribes while notified does not stop the others", () => {
    const centre = new NotificationCenter();
    const second = vi.fn();
    const off = centre.subscribe(() => off());
    centre.subscribe(second);
    centre.add("problem", 1);
    expect(second).toHaveBeenCalledOnce();
  });
});

describe("blocking and crash entries", () => {
  const centre = new NotificationCenter(() => 9);
  const disk = centre.add("blocking", { kind: "fileEvent", event: "diskFull", severity: "error" });
  centre.add("diagnostic", { kind: "command" });
  const panic = centre.add("blocking", { kind: "panic", message: "boom" });
  const corrupt = centre.add("blocking", { kind: "fileEvent", event: "corruptLibrary", severity: "error" });

  it("the dialog shows the first unacknowledged non-panic blocking entry, then the next", () => {
    expect(nextBlocking(centre.list(), new Set())?.id).toBe(disk.id);
    expect(nextBlocking(centre.list(), new Set([disk.id]))?.id).toBe(corrupt.id);
    expect(nextBlocking(centre.list(), new Set([disk.id, corrupt.id]))).toBeUndefined();
  });

  it("a panic entry puts up the crash page until the centre is emptied", () => {
    expect(crashEntry(centre.list())?.id).toBe(panic.id);
    expect(crashEntry([])).toBeUndefined();
  });

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "macos"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "linux"],
    ["curl/8.0", "unknown"],
  ])("platform of %s is %s", (ua, want) => expect(platformFromUserAgent(ua)).toBe(want));
});
