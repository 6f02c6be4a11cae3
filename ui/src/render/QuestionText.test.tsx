// @vitest-environment happy-dom
import { act, cleanup, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createCatalogue } from "../i18n/catalogue";
import { MediaResolver } from "../ipc/media";
import type { RichBlockView } from "../ipc/renderQueue";
import katex from "katex";
import { FORMULA_CACHE_SIZE, formulaNodes, MediaGallery, PROGRESSIVE_FORMULAS, QuestionText, QuestionTextProvider, textNodes, type QuestionTextEnv } from "./QuestionText";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// KaTeX refuses, when it loads, a document in quirks mode; happy-dom has no compatMode, while the
// window's page has a doctype and is in standards mode.
vi.hoisted(() => Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true }));
const zh = await createCatalogue("zh-CN");
afterEach(cleanup);

function show(node: ReactNode, env: QuestionTextEnv = {}) {
  return render(
    <I18nextProvider i18n={zh}>
      <QuestionTextProvider value={env}>{node}</QuestionTextProvider>
    </I18nextProvider>,
  );
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const flush = () => act(async () => {});

describe("QuestionText", () => {
  it("shows markup of a stem as characters", () => {
    const { container } = show(<QuestionText tex={'题 <img src=x onerror="alert(1)"> $x$'} />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector(".kv-content")?.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(container.querySelector(".katex")).not.toBeNull();
  });

  it("shows a broken formula's error and renders the rest, with marks outside formulas", () => {
    const { container } = show(<QuestionText tex={"甲 $\\frac{1}{$ 乙 $x+1$ x"} query="x" />);
    expect(container.querySelector(".katex-error")?.getAttribute("title")).toMatch(/^ParseError: KaTeX parse error/);
    expect(container.querySelectorAll(".katex").length).toBe(1);
    expect([...container.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["x"]);
    expect(container.textContent).toContain(" 乙 ");
  });

  it("shows text around a rich block at once and the picture when it arrives", async () => {
    const pending = deferred<RichBlockView>();
    const asked: string[] = [];
    const env: QuestionTextEnv = {
      richDirs: { cacheDir: "/cache" },
      renderRich: (tex) => {
        asked.push(tex);
        return pending.promise;
      },
    };
    const { container } = show(<QuestionText tex={"前文\\begin{tikzpicture}\\draw;\\end{tikzpicture}后文"} />, env);
    expect(container.textContent).toContain("前文");
    expect(container.textContent).toContain("后文");
    expect(screen.getByText("渲染富块中…")).toBeTruthy();
    expect(asked).toEqual(["\\begin{tikzpicture}\\draw;\\end{tikzpicture}"]);
    await act(async () => pending.resolve({ kind: "image", url: "asset://localhost/r.png" }));
    const img = container.querySelector("img.kv-rich-image");
    expect(img?.getAttribute("src")).toBe("asset://localhost/r.png");
    expect(container.textContent).not.toContain("渲染富块中");
  });

  it("falls back to the block's source as text outside the desktop program", async () => {
    const { container } = show(<QuestionText tex={"\\begin{tabular}{c}$a$\\end{tabular}"} />);
    await flush();
    expect(container.textContent).toContain("\\begin{tabular}{c}");
    expect(container.querySelector(".katex")).not.toBeNull();
  });

  it("shows images through the media resolution", async () => {
    const media = new MediaResolver({
      resolve: async (_lib, _q, name) => (name === "ok.png" ? "/lib/ok.png" : Promise.reject({ code: "E-MEDIA-NOTFOUND" })),
      assetUrl: (p) => `asset://localhost${p}`,
      now: () => 0,
    });
    const { container } = show(
      <QuestionText tex={"看 \\includegraphics{ok.png} 与 \\includegraphics[width=1cm]{gone.png}"} questionId="q1" />,
      { library: "/lib", media },
    );
    await flush();
    expect(container.querySelector("img.kv-inline-image")?.getAttribute("src")).toBe("asset://localhost/lib/ok.png");
    const chip = container.querySelector(".kv-media-unavailable");
    expect(chip?.textContent).toBe("媒体不可用：gone.png");
    expect(chip?.getAttribute("title")).toBe("E-MEDIA-NOTFOUND");
  });
});

describe("MediaGallery", () => {
  it("shows each item with its caption and player controls", async () => {
    const media = new MediaResolver({
      resolve: async (_lib, _q, name) => `/m/${name}`,
      assetUrl: (p) => `asset://localhost${p}`,
      now: () => 0,
    });
    const { container } = show(
      <MediaGallery
        questionId="q1"
        items={[
          { filename: "a.png", kind: "image" },
          { filename: "b.mp3", kind: "audio" },
          { filename: "c.mp4", kind: "video" },
        ]}
      />,
      { library: "/lib", media },
    );
    await flush();
    expect([...container.querySelectorAll("figcaption")].map((c) => c.textContent)).toEqual(["a.png", "b.mp3", "c.mp4"]);
    expect(container.querySelector("audio")?.hasAttribute("controls")).toBe(true);
    expect(container.querySelector("video")?.getAttribute("src")).toBe("asset://localhost/m/c.mp4");
  });

  it("shows an item that fails to load as unavailable", async () => {
    const media = new MediaResolver({ resolve: async () => "/m/x.png", assetUrl: (p) => `asset://localhost${p}`, now: () => 0 });
    const { container } = show(<MediaGallery questionId="q1" items={[{ filename: "x.png", kind: "image" }]} />, {
      library: "/lib",
      media,
    });
    await flush();
    const img = container.querySelector("img")!;
    await act(async () => void img.dispatchEvent(new Event("error")));
    expect(container.querySelector(".kv-media-unavailable")?.textContent).toBe("媒体不可用：x.png");
    expect(await media.resolve("/lib", "q1", "x.png")).toEqual({ kind: "unavailable", code: "E-MEDIA-UNKNOWN" });
  });
});

describe("typeset formulas reused", () => {
  const fresh = (tex: string, display: boolean) => {
    const el = document.createElement("span");
    katex.render(tex, el, { displayMode: display, throwOnError: false, trust: false, strict: "ignore" });
    return el.innerHTML;
  };

  it("a formula shown again is KaTeX's own nodes, a copy of their own each time, per mode", () => {
    const { container } = show(
      <>
        <QuestionText tex={"甲 $\\frac{1}{2}$ 乙 $\\frac{1}{2}$"} />
        <QuestionText tex={"$$\\frac{1}{2}$$"} />
      </>,
    );
    const spans = [...container.querySelectorAll(".kv-math")];
    expect(spans.map((s) => s.innerHTML)).toEqual([fresh("\\frac{1}{2}", false), fresh("\\frac{1}{2}", false), fresh("\\frac{1}{2}", true)]);
    // Changing one shown copy leaves the others and the next one alone.
    spans[0].querySelector(".katex")!.remove();
    expect(spans[1].innerHTML).toBe(fresh("\\frac{1}{2}", false));
    expect(formulaNodes("\\frac{1}{2}", false).innerHTML).toBe(fresh("\\frac{1}{2}", false));
  });

  it("a broken formula shows KaTeX's error text each time; table rules are rewritten before reuse", () => {
    const { container } = show(<QuestionText tex={"$\\frac{1}{$ 和 $\\frac{1}{$"} />);
    const errors = [...container.querySelectorAll(".katex-error")];
    expect(errors).toHaveLength(2);
    expect(errors[1].textContent).toBe(errors[0].textContent);
    const ruled = "\\begin{array}{c}\\toprule a\\\\ \\bottomrule\\end{array}";
    formulaNodes(ruled, false);
    expect(formulaNodes(ruled, false).querySelector(".katex-error")).toBeNull();
  });

  it("keeps at most its size, the least recently used dropped first", () => {
    // KaTeX itself is not what is measured here, only when it is asked.
    const render = vi.spyOn(katex, "render").mockImplementation((tex, el) => void (el.textContent = tex));
    formulaNodes("a_0", false);
    for (let i = 1; i < FORMULA_CACHE_SIZE; i++) formulaNodes(`a_{${i}}`, false);
    formulaNodes("a_0", false); // used again: now the most recent
    formulaNodes("b", false); // one more: a_{1} goes
    render.mockClear();
    formulaNodes("a_0", false);
    expect(render).not.toHaveBeenCalled();
    expect(formulaNodes("a_{1}", false).textContent).toBe("a_{1}");
    expect(render).toHaveBeenCalledTimes(1);
    render.mockRestore();
  });
});

describe("displayed texts reused", () => {
  it("a text shown again is a copy of its own, and its search marks follow the query", () => {
    const tex = "甲 x 乙 $x^2$ x";
    const { container } = show(
      <>
        <QuestionText tex={tex} query="x" />
        <QuestionText tex={tex} />
      </>,
    );
    const [marked, plain] = [...container.querySelectorAll(".kv-content")];
    expect([...marked.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["x", "x"]);
    expect(plain.querySelector("mark")).toBeNull();
    expect(plain.querySelectorAll(".kv-math .katex")).toHaveLength(1);
    // Changing one shown copy leaves the next display of the same text alone.
    marked.querySelector("mark")!.remove();
    marked.querySelector(".kv-math")!.remove();
    const again = show(<QuestionText tex={tex} query="x" />).container;
    expect(again.querySelectorAll("mark")).toHaveLength(2);
    expect(again.querySelectorAll(".kv-math .katex")).toHaveLength(1);
  });
});

describe("a long text drawn in pieces", () => {
  // More formulas than are typeset at once, and too long to be kept.
  const lines = Array.from({ length: 200 }, (_, i) => `第${i + 1}行 \\textbf{粗} $x_{${i + 1}}$`);
  const long = `${lines.join("\n")}\n\n尾 $y$`;
  const whole = () => {
    const el = document.createElement("div");
    el.append(textNodes(long));
    return el.innerHTML;
  };

  afterEach(() => vi.unstubAllGlobals());

  it("shows the same nodes as the text drawn at once, piece after piece", async () => {
    expect(lines.length).toBeGreaterThan(PROGRESSIVE_FORMULAS);
    vi.stubGlobal("IntersectionObserver", undefined);
    const { container } = show(<QuestionText tex={long} />);
    const pieces = () => [...container.querySelectorAll(".kv-text-piece")];
    expect(pieces().length).toBeGreaterThan(5);
    // The first slice is drawn at once, the rest later.
    expect(pieces()[0].childNodes.length).toBeGreaterThan(0);
    for (let i = 0; i < 100 && pieces().some((p) => p.childNodes.length === 0); i++) await act(() => new Promise((r) => setTimeout(r, 5)));
    expect(pieces().map((p) => p.innerHTML).join("")).toBe(whole());
    // 200 formulas typeset twice: seconds on a busy machine, so more than the default 5 s.
  }, 30_000);

  it("typesets only the pieces that come into view, and stops looking when it goes", async () => {
    const observers: { seen: Element[]; fire(e: Element): void; disconnected: boolean }[] = [];
    class FakeObserver {
      seen: Element[] = [];
      disconnected = false;
      constructor(private readonly cb: IntersectionObserverCallback) {
        observers.push(this);
      }
      observe(e: Element) {
        this.seen.push(e);
      }
      unobserve(e: Element) {
        this.seen = this.seen.filter((x) => x !== e);
      }
      disconnect() {
        this.disconnected = true;
      }
      fire(e: Element) {
        this.cb([{ target: e, isIntersecting: true } as unknown as IntersectionObserverEntry], this as unknown as IntersectionObserver);
      }
    }
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    const m = show(<QuestionText tex={long} />);
    const pieces = [...m.container.querySelectorAll(".kv-text-piece")];
    expect(m.container.querySelector(".katex")).toBeNull();
    expect(observers).toHaveLength(1);
    expect(observers[0].seen).toEqual(pieces);
    observers[0].fire(pieces[3]);
    expect(pieces.map((p) => p.querySelectorAll(".katex").length).filter((n) => n > 0)).toHaveLength(1);
    expect(pieces[3].textContent).toContain("第61行");
    expect(pieces[3].textContent).toContain("第80行");
    expect(pieces[3].textContent).not.toContain("第81行");
    expect(observers[0].seen).not.toContain(pieces[3]);
    m.unmount();
    expect(observers[0].disconnected).toBe(true);
  });
});
