// Media files of questions: `resolve_media` turns (library, question, file name) into a local
// path, shown through its asset URL. Found URLs are cached (1000 entries), failures are
// remembered for five minutes so a missing file is not asked for again on every render, and
// URLs the web view failed to load are marked broken. Changing the library empties all three.
//
//   const media = new MediaResolver();
//   media.setLibrary(lib);
//   const state = await media.resolve(lib, "q-1", "fig.png");  // {kind: "url", url} | {kind: "unavailable", code}
import { errorCode } from "../i18n/errorText";
import { invokeQuiet } from "./invoke";
import { getShell } from "./shell";

export const URL_CACHE_LIMIT = 1000;
export const FAILURE_MEMORY_MS = 300_000;
export const FAILURE_LIMIT = 512;
export const BROKEN_LIMIT = 512;
export const UNKNOWN_MEDIA_CODE = "E-MEDIA-UNKNOWN";

const SEP = "\u0001";

export function mediaKey(library: string, questionId: string, filename: string): string {
  return [library, questionId, filename].join(SEP);
}

export type MediaKind = "image" | "audio" | "video";

const KINDS: Record<string, MediaKind> = {};
for (const e of ["png", "jpg", "jpeg", "gif", "svg", "webp", "pdf"]) KINDS[e] = "image";
for (const e of ["mp3", "m4a", "wav", "aac", "flac", "ogg"]) KINDS[e] = "audio";
for (const e of ["mp4", "mov", "m4v", "webm", "mkv", "avi"]) KINDS[e] = "video";

function extensionOf(filename: string): string {
  const dot = filename.lastIndexOf(".");
  return dot < 0 ? "" : filename.slice(dot + 1).toLowerCase();
}

/** The kind of a media file by its extension; undefined for any other file. */
export function mediaKind(filename: string): MediaKind | undefined {
  return KINDS[extensionOf(filename)];
}

/** A PDF counts as an image but is only ever shown as a file chip with its name. */
export function showsInline(filename: string): boolean {
  return mediaKind(filename) !== undefined && extensionOf(filename) !== "pdf";
}

export type MediaState = { kind: "url"; url: string } | { kind: "unavailable"; code: string };

/** Insertion-ordered map that drops its oldest entry beyond `limit`. */
class Bounded<V> {
  readonly map = new Map<string, V>();
  constructor(private readonly limit: number) {}
  set(key: string, value: V) {
    this.map.delete(key);
    this.map.set(key, value);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value as string);
  }
  dropPrefix(prefix: string) {
    for (const k of [...this.map.keys()]) if (k.startsWith(prefix)) this.map.delete(k);
  }
}

export interface MediaDeps {
  resolve: (library: string, questionId: string, filename: string) => Promise<unknown>;
  assetUrl: (path: string) => string;
  now: () => number;
}

const DEFAULTS: MediaDeps = {
  resolve: (library, questionId, filename) => invokeQuiet("resolve_media", { library, questionId, filename }),
  assetUrl: (path) => getShell().assetUrl(path),
  now: () => Date.now(),
};

export class MediaResolver {
  private readonly urls = new Bounded<string>(URL_CACHE_LIMIT);
  private readonly failures = new Bounded<{ at: number; code: string }>(FAILURE_LIMIT);
  private readonly broken = new Bounded<true>(BROKEN_LIMIT);
  private readonly inFlight = new Map<string, Promise<MediaState>>();
  private library: string | undefined;
  private epoch = 0;

  constructor(private readonly deps: MediaDeps = DEFAULTS) {}

  /** The current library; a different one empties every cache. */
  setLibrary(library: string | undefined): void {
    if (library === this.library) return;
    this.library = library;
    this.clear();
  }

  clear(): void {
    this.urls.map.clear();
    this.failures.map.clear();
    this.broken.map.clear();
    this.inFlight.clear();
    this.epoch++;
  }

  async resolve(library: string, questionId: string, filename: string): Promise<MediaState> {
    const key = mediaKey(library, questionId, filename);
    if (this.broken.map.has(key)) return { kind: "unavailable", code: UNKNOWN_MEDIA_CODE };
    const url = this.urls.map.get(key);
    if (url !== undefined) return { kind: "url", url };
    const failed = this.failures.map.get(key);
    if (failed) {
      if (this.deps.now() - failed.at < FAILURE_MEMORY_MS) return { kind: "unavailable", code: failed.code };
      this.failures.map.delete(key);
    }
    const pending = this.inFlight.get(key);
    if (pending) return pending;
    const epoch = this.epoch;
    const asked = this.deps.resolve(library, questionId, filename).then(
      (path): MediaState => {
        if (typeof path !== "string") throw `resolve_media answered ${JSON.stringify(path)}`;
        const found = this.deps.assetUrl(path);
        if (epoch === this.epoch) this.urls.set(key, found);
        return { kind: "url", url: found };
      },
    ).catch((error: unknown): MediaState => {
      const code = errorCode(error) ?? UNKNOWN_MEDIA_CODE;
      if (epoch === this.epoch) this.failures.set(key, { at: this.deps.now(), code });
      return { kind: "unavailable", code };
    }).finally(() => {
      if (this.inFlight.get(key) === asked) this.inFlight.delete(key);
    });
    this.inFlight.set(key, asked);
    return asked;
  }

  /** The web view could not load the URL: forget it and show the file as unavailable. */
  markBroken(library: string, questionId: string, filename: string): void {
    const key = mediaKey(library, questionId, filename);
    this.urls.map.delete(key);
    this.broken.set(key, true);
  }

  /** Forgets everything about one question's files (after its media changed). */
  dropQuestion(library: string, questionId: string): void {
    const prefix = mediaKey(library, questionId, "");
    this.urls.dropPrefix(prefix);
    this.failures.dropPrefix(prefix);
    this.broken.dropPrefix(prefix);
  }

  sizes(): { urls: number; failures: number; broken: number } {
    return { urls: this.urls.map.size, failures: this.failures.map.size, broken: this.broken.map.size };
  }
}
