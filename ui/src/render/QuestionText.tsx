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
    done = document.createElement("span");
    katex.render(rewriteFormula(tex), done, { displayMode: display, throwOnError: false, trust: false, strict: "ignore" });
    if (typeset.size >= FORMULA_CACHE_SIZE) typeset.delete(typeset.keys().next().value!);
  }
  typeset.set(key, done);
  return done.cloneNode(true) as HTMLElement;
}

// KaTeX builds the formula's nodes itself (no HTML parsing); a broken formula shows KaTeX's error
// text in place, and a formula KaTeX cannot handle at all shows its source as text.
function Formula({ tex, display }: { tex: string; display: boolean }) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    try {
      el.replaceChildren(...formulaNodes(tex, display).childNodes);
    } catch {
      el.textContent = tex;
    }
  }, [tex, display]);
  return <span ref={ref} className={display ? "kv-math kv-math-display" : "kv-math"} />;
}

function Inlines({ nodes }: { nodes: Inline[] }) {
  return (
    <>
      {nodes.map((n, i) => {
        switch (n.t) {
          case "text":
            return n.s;
          case "mark":
            return (
              <mark key={i} className="kv-mark">
                {n.s}
              </mark>
            );
          case "br":
            return <br key={i} />;
          case "math":
            return <Formula key={i} tex={n.tex} display={n.display} />;
          case "zhu":
            return (
              <span key={i} className="zhu">
                （<Inlines nodes={n.children} />）
              </span>
            );
          case "score":
            return (
              <span key={i} className="score">
                （<Inlines nodes={n.children} /> 分）
              </span>
            );
          case "strong":
            return <strong key={i}><Inlines nodes={n.children} /></strong>;
          case "em":
            return <em key={i}><Inlines nodes={n.children} /></em>;
          default:
            return <u key={i}><Inlines nodes={n.children} /></u>;
        }
      })}
    </>
  );
}

function TextPart({ text, query }: { text: string; query?: string }) {
  const nodes = useMemo(() => textInlines(text, query), [text, query]);
  return (
    <div className="kv-text">
      <Inlines nodes={nodes} />
    </div>
  );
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

function RichBlock({ tex, query }: { tex: string; query?: string }) {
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
  if (!view) return <div className="kv-rich-pending">{t("editor:richBlock.rendering")}</div>;
  if (view.kind === "image") return <img className="kv-rich-image" src={view.url} alt="" />;
  return <TextPart text={tex} query={query} />;
}

export interface QuestionTextProps {
  tex: string;
  query?: string;
  questionId?: string;
}

export function QuestionText({ tex, query, questionId }: QuestionTextProps) {
  const body = useMemo((): ReactNode => {
    if (!hasRichOrImages(tex)) return <TextPart text={tex} query={query} />;
    return splitRichBlocks(tex).flatMap((segment, i) =>
      segment.kind === "rich"
        ? [<RichBlock key={i} tex={segment.content} query={query} />]
        : splitImages(segment.content).map((part, j) =>
            part.kind === "image" ? (
              <MediaView key={`${i}.${j}`} item={{ filename: part.path, kind: "image" }} questionId={questionId} inline />
            ) : (
              <TextPart key={`${i}.${j}`} text={part.content} query={query} />
            ),
          ),
    );
  }, [tex, query, questionId]);
  return <div className="kv-content">{body}</div>;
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
