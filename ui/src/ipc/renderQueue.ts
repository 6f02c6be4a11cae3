// Rich blocks (TikZ pictures, tables, Typst fragments) in question text are rendered to images
// by the back end. At most `limit` renders are in flight: the limit is asked once from the back
// end (an integer of at least 1, else 3; after a failed answer the next request asks again), and
// further requests wait in first-in, first-out order.
//
//   const shown = await renderRichBlock(tex, { templateDir, cacheDir });
//   // { kind: "image", url } | { kind: "failed", diagnostics } | { kind: "fallback" } | …
import { richBlockHintKey } from "../i18n/progressAndHints";
import { errorCode } from "../i18n/errorText";
import type { RichBlockReply } from "./commands";
import { invokeQuiet } from "./invoke";
import { getShell, type Shell } from "./shell";

export const DEFAULT_RENDER_LIMIT = 3;

/** Environments whose blocks the back end renders (each also in its starred form). */
export const RICH_BLOCK_ENVIRONMENTS: readonly string[] = [
  "kvqtypst",
  "tikzpicture",
  "pgfpicture",
  "tabular",
  "tabularx",
  "longtable",
  "tabu",
  "tblr",
  "minipage",
];

export function isRichBlockEnvironment(name: string): boolean {
  return RICH_BLOCK_ENVIRONMENTS.includes(name.endsWith("*") ? name.slice(0, -1) : name);
}

export type Release = () => void;

export class RenderSlots {
  private limit: number | undefined;
  private asking: Promise<number> | undefined;
  private running = 0;
  private readonly waiting: { grant: (release: Release) => void; reject: (e: unknown) => void }[] = [];

  constructor(private readonly askLimit: () => Promise<unknown>) {}

  private currentLimit(): Promise<number> {
    if (this.limit !== undefined) return Promise.resolve(this.limit);
    this.asking ??= this.askLimit().then(
      (value) => {
        this.limit = typeof value === "number" && Number.isInteger(value) && value >= 1 ? value : DEFAULT_RENDER_LIMIT;
        return this.limit;
      },
      () => {
        this.asking = undefined; // ask again with the next request
        return DEFAULT_RENDER_LIMIT;
      },
    );
    return this.asking;
  }

  private release(): Release {
    let released = false;
    return () => {
      if (released) return;
      released = true;
      const next = this.waiting.shift();
      if (next) next.grant(this.release());
      else this.running--;
    };
  }

  /** A slot; the release frees it and hands it to the oldest waiter. Rejects when aborted while waiting. */
  async acquire(signal?: AbortSignal): Promise<Release> {
    const limit = await this.currentLimit();
    if (signal?.aborted) throw signal.reason;
    if (this.running < limit) {
      this.running++;
      return this.release();
    }
    return new Promise<Release>((resolve, reject) => {
      const entry = {
        grant: (release: Release) => {
          signal?.removeEventListener("abort", onAbort);
          resolve(release);
        },
        reject,
      };
      const onAbort = () => {
        const i = this.waiting.indexOf(entry);
        if (i >= 0) this.waiting.splice(i, 1);
        reject(signal?.reason);
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.waiting.push(entry);
    });
  }

  /** Renders running now and requests waiting (for tests and diagnostics). */
  stats(): { running: number; waiting: number } {
    return { running: this.running, waiting: this.waiting.length };
  }
}

export interface RenderDiagnostic {
  line: number;
  message: string;
  /** Line 0 or less: the message is about the whole file. */
  fileLevel: boolean;
  hintKey?: string;
}

export type RichBlockView =
  | { kind: "image"; url: string }
  | { kind: "unsupported" }
  | { kind: "isolationUnavailable" }
  | { kind: "failed"; diagnostics: RenderDiagnostic[] }
  | { kind: "fallback" };

function diagnosticsOf(error: unknown): RenderDiagnostic[] {
  const ctx = (error as { context?: { diagnostics?: unknown } } | null)?.context;
  const list = Array.isArray(ctx?.diagnostics) ? ctx.diagnostics : [];
  return list.map((d: unknown) => {
    const r = (typeof d === "object" && d !== null ? d : {}) as { line?: unknown; message?: unknown };
    const line = typeof r.line === "number" ? r.line : 0;
    const message = typeof r.message === "string" ? r.message : "";
    return { line, message, fileLevel: line <= 0, hintKey: richBlockHintKey(message) };
  });
}

/** What a failed render shows. */
export function viewOfRenderFailure(error: unknown): RichBlockView {
  switch (errorCode(error)?.replace(/_/g, "-")) {
    case "E-CMD-MOBILE-UNSUPPORTED":
      return { kind: "unsupported" };
    case "E-CMD-RENDER-SANDBOX-UNAVAILABLE":
      return { kind: "isolationUnavailable" };
    case "E-CMD-RENDER-FAILED":
      return { kind: "failed", diagnostics: diagnosticsOf(error) };
    default:
      return { kind: "fallback" };
  }
}

export interface RichBlockDeps {
  shell: () => Shell;
  slots: RenderSlots;
  render: (args: { fragmentTex: string; templateDir: string; cacheDir: string }) => Promise<RichBlockReply>;
}

let pageSlots: RenderSlots | undefined;

function defaultDeps(): RichBlockDeps {
  pageSlots ??= new RenderSlots(() => invokeQuiet("render_concurrency_limit", {}));
  return { shell: getShell, slots: pageSlots, render: (args) => invokeQuiet("render_rich_block", args) };
}

/**
 * Renders one block. Without a cache folder, or outside the window shell, nothing is asked and
 * the interface's own renderer draws the block ("fallback").
 */
export async function renderRichBlock(
  fragmentTex: string,
  dirs: { templateDir?: string | null; cacheDir?: string | null },
  signal?: AbortSignal,
  deps: RichBlockDeps = defaultDeps(),
): Promise<RichBlockView> {
  const shell = deps.shell();
  if (!shell.present || !dirs.cacheDir) return { kind: "fallback" };
  const release = await deps.slots.acquire(signal);
  // A request abandoned while rendering gives its slot to the next one at once; its late
  // answer is ignored by the caller, who no longer shows the block.
  signal?.addEventListener("abort", release, { once: true });
  try {
    const reply = await deps.render({ fragmentTex, templateDir: dirs.templateDir ?? "", cacheDir: dirs.cacheDir });
    return { kind: "image", url: shell.assetUrl(reply.pngPath) };
  } catch (error) {
    return viewOfRenderFailure(error);
  } finally {
    signal?.removeEventListener("abort", release);
    release();
  }
}
