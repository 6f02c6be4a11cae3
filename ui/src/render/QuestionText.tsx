// The display of question text and of a question's media gallery.
//
//   <QuestionTextProvider value={{ library, media, richDirs }}>
//     <QuestionText tex={q.stem} query={search} questionId={q.id} />
//     <MediaGallery items={questionMedia(q)} questionId={q.id} />
//   </QuestionTextProvider>
import katex from "katex";
import { createContext, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { MediaResolver, MediaState } from "../ipc/media";
import { renderRichBlock, type RichBlockView } from "../ipc/renderQueue";
import {
  hasRichOrImages,
  rewriteFormula,
  splitImages,
  splitRichBlocks,
  textInlines,
  type Inline,
  type MediaItem,
} from "./questionText";
import "katex/dist/katex.min.css";
import "./questionText.css";

export interface QuestionTextEnv {
  library?: string;
  media?: MediaResolver;
  richDirs?: { templateDir?: string | null; cacheDir?: string | null };
  renderRich?: (tex: string, dirs: NonNullable<QuestionTextEnv["richDirs"]>, signal: AbortSignal) => Promise<RichBlockView>;
}

const Env = createContext<QuestionTextEnv>({});
export const QuestionTextProvider = Env.Provider;

// What a cache keeps is a copy of the nodes built: nodes made by a script stay alive until the
// script's collector finds them unused, a copy's inner nodes only as long as they are in a tree.
// A dropped entry is emptied, so its nodes go at once instead of piling up (a long scroll of
// the list drops a thousand texts a minute) until the next full collection.
function keptCopy<T extends Node>(built: T): T {
  return built.cloneNode(true) as T;
}

function drop(cache: Map<string, HTMLElement | DocumentFragment>): void {
  const [key, oldest] = cache.entries().next().value!;
  cache.delete(key);
  oldest.replaceChildren();
}

/** How many typeset formulas are kept for reuse. */
export const FORMULA_CACHE_SIZE = 4000;
const typeset = new Map<string, HTMLElement>();

// KaTeX's nodes of one formula. The same formula recurs across a library's stems and in every
// list that shows them again; its typesetting is the same each time, so the nodes are copied
// from the first one (least recently used dropped first) rather than laid out by KaTeX anew.
export function formulaNodes(tex: string, display: boolean): HTMLElement {
  const key = `${display ? "d" : "i"}${tex}`;
  let done = typeset.get(key);
  if (done) {
    typeset.delete(key);
  } else {
    const built = document.createElement("span");
    katex.render(rewriteFormula(tex), built, { displayMode: display, throwOnError: false, trust: false, strict: "ignore" });
    done = keptCopy(built);
    if (typeset.size >= FORMULA_CACHE_SIZE) drop(typeset);
  }
  typeset.set(key, done);
  return done.cloneNode(true) as HTMLElement;
}

// KaTeX builds the formula's nodes itself (no HTML parsing); a broken formula shows KaTeX's error
// text in place, and a formula KaTeX cannot handle at all shows its source as text.
function formulaElement(tex: string, display: boolean): HTMLElement {
  const el = document.createElement("span");
  el.className = display ? "kv-math kv-math-display" : "kv-math";
  try {
    el.append(...formulaNodes(tex, display).childNodes);
  } catch {
    el.textContent = tex;
  }
  return el;
}

const WRAPPER_TAGS = { strong: "strong", em: "em", u: "u" } as const;

// The nodes of a display tree: source characters only ever become text nodes.
function appendInlines(parent: Node, nodes: Inline[]): void {
  for (const n of nodes) {
    switch (n.t) {
      case "text":
        parent.appendChild(document.createTextNode(n.s));
        break;
      case "mark": {
        const m = document.createElement("mark");
        m.className = "kv-mark";
        m.textContent = n.s;
        parent.appendChild(m);
        break;
      }
      case "br":
        parent.appendChild(document.createElement("br"));
        break;
      case "math":
        parent.appendChild(formulaElement(n.tex, n.display));
        break;
      case "zhu":
      case "score": {
        const span = document.createElement("span");
        span.className = n.t;
        span.append("（");
        appendInlines(span, n.children);
        span.append(n.t === "score" ? " 分）" : "）");
        parent.appendChild(span);
        break;
      }
      default: {
        const el = document.createElement(WRAPPER_TAGS[n.t]);
        appendInlines(el, n.children);
        parent.appendChild(el);
      }
    }
  }
}

/** How many displayed texts are kept for reuse. */
export const TEXT_CACHE_SIZE = 1000;
/** Longer texts are not kept (a list's stems recur; a long source in the editor changes). */
export const CACHED_TEXT_LENGTH = 2000;
const shownTexts = new Map<string, DocumentFragment>();

// The nodes of one text part. A list draws the same stems again each time they scroll into view
// and whenever it is shown again; building them (parsing the text, copying each formula, and
// React making one element per piece) cost more than the formulas themselves, so the whole
// text's nodes are built once and each display gets one copy of them.
export function textNodes(text: string, query?: string, nodes?: Inline[]): DocumentFragment {
  const cacheable = text.length <= CACHED_TEXT_LENGTH;
  const key = `${query ?? ""}\u0000${text}`;
  let done = cacheable ? shownTexts.get(key) : undefined;
  if (done) {
    shownTexts.delete(key);
  } else {
    const built = document.createDocumentFragment();
    appendInlines(built, nodes ?? textInlines(text, query));
    if (!cacheable) return built;
    done = keptCopy(built);
    if (shownTexts.size >= TEXT_CACHE_SIZE) drop(shownTexts);
  }
  shownTexts.set(key, done);
  return done.cloneNode(true) as DocumentFragment;
}

/** A text too long to keep with more formulas than this is drawn a few lines at a time. */
export const PROGRESSIVE_FORMULAS = 64;
/** Lines per piece of a text drawn progressively, and the time one slice of work may take. */
const LINES_PER_PIECE = 20;
const SLICE_MS = 8;

// A long text's lines: the line breaks at its top level cut it, each line a list of inlines.
function linesOf(nodes: Inline[]): Inline[][] {
  const lines: Inline[][] = [[]];
  for (const n of nodes) {
    if (n.t === "br") lines.push([]);
    else lines[lines.length - 1].push(n);
  }
  return lines;
}

// A piece of a long text: its lines, each ended by a line break but the last of the text.
function pieceNodes(lines: Inline[][], last: boolean): DocumentFragment {
  const out = document.createDocumentFragment();
  lines.forEach((line, i) => {
    appendInlines(out, line);
    if (!last || i < lines.length - 1) out.appendChild(document.createElement("br"));
  });
  return out;
}

// A long text (the editor's preview of a source with thousands of formulas) would hold the page
// for seconds if typeset and laid out at once, and again on every later change: its lines are
// cut into pieces, and a piece is typeset only when it comes near the view, so typing and the
// lint marks go on beside it. Without a way to tell what is in view, the pieces are drawn a
// slice of work at a time.
function drawProgressively(host: HTMLElement, nodes: Inline[]): () => void {
  const lines = linesOf(nodes);
  const pieces: HTMLElement[] = [];
  for (let at = 0; at < lines.length; at += LINES_PER_PIECE) {
    const piece = document.createElement("div");
    piece.className = "kv-text-piece";
    piece.dataset.line = String(at);
    piece.style.setProperty("contain-intrinsic-size", `auto ${Math.min(LINES_PER_PIECE, lines.length - at) * 1.75}em`);
    pieces.push(piece);
  }
  host.replaceChildren(...pieces);
  const fill = (piece: HTMLElement) => {
    if (piece.dataset.line === undefined) return;
    const at = Number(piece.dataset.line);
    delete piece.dataset.line;
    piece.replaceChildren(pieceNodes(lines.slice(at, at + LINES_PER_PIECE), at + LINES_PER_PIECE >= lines.length));
  };
  if (typeof IntersectionObserver !== "undefined") {
    const seen = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (!e.isIntersecting) continue;
          fill(e.target as HTMLElement);
          seen.unobserve(e.target);
        }
      },
      { rootMargin: "50% 0px" },
    );
    for (const p of pieces) seen.observe(p);
    return () => seen.disconnect();
  }
  let next = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const work = () => {
    const until = performance.now() + SLICE_MS;
    while (next < pieces.length && performance.now() < until) fill(pieces[next++]);
    if (next < pieces.length) timer = setTimeout(work, 0);
  };
  work();
  return () => clearTimeout(timer);
}

function TextPart({ text, query, inline }: { text: string; query?: string; inline?: boolean }) {
  const ref = useRef<HTMLDivElement & HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (text.length <= CACHED_TEXT_LENGTH) {
      el.replaceChildren(textNodes(text, query));
      return;
    }
    const nodes = textInlines(text, query);
    if (nodes.filter((n) => n.t === "math").length <= PROGRESSIVE_FORMULAS) {
      el.replaceChildren(textNodes(text, query, nodes));
      return;
    }
    return drawProgressively(el, nodes);
  }, [text, query]);
  return inline ? <span className="kv-text" ref={ref} /> : <div className="kv-text" ref={ref} />;
}

function useMedia(questionId: string | undefined, filename: string): MediaState | undefined {
  const { library, media } = useContext(Env);
  const [state, setState] = useState<MediaState | undefined>();
  useEffect(() => {
    setState(undefined);
    if (!media || library === undefined || questionId === undefined) {
      setState({ kind: "unavailable", code: "E-MEDIA-UNKNOWN" });
      return;
    }
    let live = true;
    void media.resolve(library, questionId, filename).then((s) => live && setState(s));
    return () => {
      live = false;
    };
  }, [library, media, questionId, filename]);
  return state;
}

function Unavailable({ filename, code }: { filename: string; code: string }) {
  const { t } = useTranslation();
  return (
    <span className="kv-media-unavailable" title={code}>
      {t("library:media.unavailable", { name: filename })}
    </span>
  );
}

function MediaView({ item, questionId, inline }: { item: MediaItem; questionId?: string; inline: boolean }) {
  const { library, media } = useContext(Env);
  const state = useMedia(questionId, item.filename);
  const [broken, setBroken] = useState(false);
  if (!state) return null;
  if (state.kind === "unavailable" || broken)
    return <Unavailable filename={item.filename} code={state.kind === "unavailable" ? state.code : "E-MEDIA-UNKNOWN"} />;
  const onError = () => {
    if (media && library !== undefined && questionId !== undefined) media.markBroken(library, questionId, item.filename);
    setBroken(true);
  };
  if (item.kind === "audio") return <audio className="kv-media" controls src={state.url} onError={onError} />;
  if (item.kind === "video") return <video className="kv-media" controls src={state.url} onError={onError} />;
  return <img className={inline ? "kv-inline-image" : "kv-media"} src={state.url} alt={item.filename} onError={onError} />;
}

function RichBlock({ tex, query, inline }: { tex: string; query?: string; inline?: boolean }) {
  const { t } = useTranslation();
  const { richDirs, renderRich } = useContext(Env);
  const [view, setView] = useState<RichBlockView | undefined>();
  useEffect(() => {
    setView(undefined);
    const abort = new AbortController();
    const dirs = richDirs ?? {};
    const run = renderRich ?? ((src: string, d: typeof dirs, signal: AbortSignal) => renderRichBlock(src, d, signal));
    void run(tex, dirs, abort.signal).then(
      (v) => !abort.signal.aborted && setView(v),
      () => !abort.signal.aborted && setView({ kind: "fallback" }),
    );
    return () => abort.abort();
  }, [tex, richDirs, renderRich]);
  if (!view) return inline ? <span className="kv-rich-pending">{t("editor:richBlock.rendering")}</span> : <div className="kv-rich-pending">{t("editor:richBlock.rendering")}</div>;
  if (view.kind === "image") return <img className="kv-rich-image" src={view.url} alt="" />;
  return <TextPart text={tex} query={query} inline={inline} />;
}

/** A display tree made elsewhere (the AI results' Markdown), drawn as text nodes and formulas. */
export function InlineNodes({ nodes }: { nodes: Inline[] }) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const built = document.createDocumentFragment();
    appendInlines(built, nodes);
    el.replaceChildren(built);
  }, [nodes]);
  return <span ref={ref} />;
}

export interface QuestionTextProps {
  tex: string;
  query?: string;
  questionId?: string;
  /** Drawn within a line of other text (a list row, a heading) rather than as a block of its own. */
  inline?: boolean;
}

export function QuestionText({ tex, query, questionId, inline }: QuestionTextProps) {
  const body = useMemo((): ReactNode => {
    if (!hasRichOrImages(tex)) return <TextPart text={tex} query={query} inline={inline} />;
    return splitRichBlocks(tex).flatMap((segment, i) =>
      segment.kind === "rich"
        ? [<RichBlock key={i} tex={segment.content} query={query} inline={inline} />]
        : splitImages(segment.content).map((part, j) =>
            part.kind === "image" ? (
              // A list row shows another question in the same place: a picture's state is its own.
              <MediaView key={`${i}.${j}:${questionId ?? ""}:${part.path}`} item={{ filename: part.path, kind: "image" }} questionId={questionId} inline />
            ) : (
              <TextPart key={`${i}.${j}`} text={part.content} query={query} inline={inline} />
            ),
          ),
    );
  }, [tex, query, questionId, inline]);
  return inline ? <span className="kv-content kv-content-inline">{body}</span> : <div className="kv-content">{body}</div>;
}

/** `renderQuestionText(tex, query)`: the display of one text. */
export function renderQuestionText(tex: string, query?: string, questionId?: string): ReactNode {
  return <QuestionText tex={tex} query={query} questionId={questionId} />;
}

export function MediaGallery({ items, questionId }: { items: MediaItem[]; questionId?: string }) {
  if (items.length === 0) return null;
  return (
    <div className="kv-media-gallery">
      {items.map((item) => (
        <figure key={item.filename} className="kv-media-item">
          <MediaView item={item} questionId={questionId} inline={false} />
          <figcaption>{item.filename}</figcaption>
        </figure>
      ))}
    </div>
  );
}
