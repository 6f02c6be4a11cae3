import { describe, expect, it, vi } from "vitest";
import { FAILURE_MEMORY_MS, MediaResolver, mediaKey, mediaKind, showsInline, URL_CACHE_LIMIT } from "./media";

function resolver(answer: (lib: string, qid: string, file: string) => Promise<unknown>) {
  let t = 1_000_000;
  const resolve = vi.fn(answer);
  const media = new MediaResolver({ resolve, assetUrl: (p) => `asset://localhost/${encodeURIComponent(p)}`, now: () => t });
  return { media, resolve, advance: (ms: number) => (t += ms) };
}

const missing = async () => Promise.reject({ kind: "command", code: "E-MEDIA-NOT-FOUND", messageKey: "errors.media.notFound" });

describe("media resolution", () => {
  it("caches a found URL under library, question and file joined by U+0001", async () => {
    const { media, resolve } = resolver(async (lib, qid, file) => `${lib}/media/${qid}/${file}`);
    expect(mediaKey("/lib", "q-1", "a.png")).toBe("/lib\u0001q-1\u0001a.png");
    const first = await media.resolve("/lib", "q-1", "a.png");
    const again = await media.resolve("/lib", "q-1", "a.png");
    expect(first).toEqual({ kind: "url", url: "asset://localhost/%2Flib%2Fmedia%2Fq-1%2Fa.png" });
    expect(again).toEqual(first);
    expect(resolve).toHaveBeenCalledTimes(1);
  });

  it("does not ask again for a failed file for 300,000 ms, then does", async () => {
    const { media, resolve, advance } = resolver(missing);
    expect(await media.resolve("/lib", "q-1", "gone.png")).toEqual({ kind: "unavailable", code: "E-MEDIA-NOT-FOUND" });
    advance(FAILURE_MEMORY_MS - 1);
    expect(await media.resolve("/lib", "q-1", "gone.png")).toEqual({ kind: "unavailable", code: "E-MEDIA-NOT-FOUND" });
    expect(resolve).toHaveBeenCalledTimes(1);
    advance(1);
    await media.resolve("/lib", "q-1", "gone.png");
    expect(resolve).toHaveBeenCalledTimes(2);
  });

  it("a library switch clears the failure memory at once", async () => {
    const { media, resolve } = resolver(missing);
    media.setLibrary("/lib");
    await media.resolve("/lib", "q-1", "gone.png");
    media.setLibrary("/lib"); // the same library keeps it
    await media.resolve("/lib", "q-1", "gone.png");
    expect(resolve).toHaveBeenCalledTimes(1);
    media.setLibrary("/other");
    expect(media.sizes()).toEqual({ urls: 0, failures: 0, broken: 0 });
    await media.resolve("/lib", "q-1", "gone.png");
    expect(resolve).toHaveBeenCalledTimes(2);
  });

  it("a failure without a code shows E-MEDIA-UNKNOWN", async () => {
    const { media } = resolver(async () => Promise.reject({ kind: "panic", message: "x" }));
    expect(await media.resolve("/l", "q", "a.mp3")).toEqual({ kind: "unavailable", code: "E-MEDIA-UNKNOWN" });
  });

  it("a lookup that finishes after a library switch does not refill the caches", async () => {
    let answer!: (v: string) => void;
    const { media } = resolver(() => new Promise((r) => (answer = r)));
    media.setLibrary("/a");
    const p = media.resolve("/a", "q", "x.png");
    media.setLibrary("/b");
    answer("/a/x.png");
    await p;
    expect(media.sizes().urls).toBe(0);
  });

  it("keeps at most 1000 URLs and evicts the oldest", async () => {
    const { media, resolve } = resolver(async (_l, _q, f) => `/m/${f}`);
    for (let i = 0; i <= URL_CACHE_LIMIT; i++) await media.resolve("/l", "q", `${i}.png`);
    expect(media.sizes().urls).toBe(URL_CACHE_LIMIT);
    resolve.mockClear();
    await media.resolve("/l", "q", "1000.png");
    await media.resolve("/l", "q", "1.png");
    expect(resolve).not.toHaveBeenCalled();
    await media.resolve("/l", "q", "0.png");
    expect(resolve).toHaveBeenCalledTimes(1);
  });

  it("a URL the web view failed to load is dropped and the file shows unavailable", async () => {
    const { media, resolve } = resolver(async () => "/m/a.png");
    await media.resolve("/l", "q", "a.png");
    media.markBroken("/l", "q", "a.png");
    expect(await media.resolve("/l", "q", "a.png")).toEqual({ kind: "unavailable", code: "E-MEDIA-UNKNOWN" });
    expect(resolve).toHaveBeenCalledTimes(1);
  });

  it("drops one question's entries by prefix, not its neighbours'", async () => {
    const { media, resolve } = resolver(async (_l, q, f) => `/m/${q}/${f}`);
    await media.resolve("/l", "q-1", "a.png");
    await media.resolve("/l", "q-10", "a.png");
    media.markBroken("/l", "q-1", "b.png");
    media.dropQuestion("/l", "q-1");
    expect(media.sizes()).toEqual({ urls: 1, failures: 0, broken: 0 });
    resolve.mockClear();
    await media.resolve("/l", "q-10", "a.png");
    expect(resolve).not.toHaveBeenCalled();
  });

  it.each([
    ["a.PNG", "image", true],
    ["scan.pdf", "image", false],
    ["a.svg", "image", true],
    ["clip.m4a", "audio", true],
    ["clip.flac", "audio", true],
    ["movie.mkv", "video", true],
    ["notes.txt", undefined, false],
    ["noext", undefined, false],
  ])("%s is %s (inline: %s)", (file, kind, inline) => {
    expect(mediaKind(file)).toBe(kind);
    expect(showsInline(file)).toBe(inline);
  });
});
