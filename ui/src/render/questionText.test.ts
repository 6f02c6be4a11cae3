import { describe, expect, it } from "vitest";
import { parseQuestion } from "../model/questionSource";
import {
  cutSource,
  plainTextToHtml,
  questionMedia,
  rewriteFormula,
  splitImages,
  splitRichBlocks,
  textInlines,
  textToHtml,
} from "./questionText";

const count = (s: string, part: string) => s.split(part).length - 1;

describe("rich blocks and images", () => {
  it.each([
    ["只有文字", [["text", "只有文字"]]],
    ["", [["text", ""]]],
    [
      "前\\begin{tikzpicture}\\draw (0,0);\\end{tikzpicture}后",
      [["text", "前"], ["rich", "\\begin{tikzpicture}\\draw (0,0);\\end{tikzpicture}"], ["text", "后"]],
    ],
    [
      "\\begin{tabular*}{l}a\\end{tabular}\\end{tabular*}",
      [["rich", "\\begin{tabular*}{l}a\\end{tabular}\\end{tabular*}"]],
    ],
    [
      "\\begin{minipage}a\\begin{minipage}b\\end{minipage}c\\end{minipage}",
      [["rich", "\\begin{minipage}a\\begin{minipage}b\\end{minipage}"], ["text", "c\\end{minipage}"]],
    ],
    ["\\begin{kvqtypst}未闭合", [["text", "\\begin{kvqtypst}未闭合"]]],
    ["\\begin{center}x\\end{center}", [["text", "\\begin{center}x\\end{center}"]]],
  ])("%j", (text, want) => {
    expect(splitRichBlocks(text).map((s) => [s.kind, s.content])).toEqual(want);
  });

  it("cuts text at \\includegraphics with options and star", () => {
    expect(splitImages("图\\includegraphics[width=3cm]{ assets\\fig.png }中\\includegraphics*{b.jpg}")).toEqual([
      { kind: "text", content: "图" },
      { kind: "image", path: "assets/fig.png" },
      { kind: "text", content: "中" },
      { kind: "image", path: "b.jpg" },
    ]);
  });
});

describe("textToHtml", () => {
  it("typesets inline and display maths and keeps a lone dollar", () => {
    const html = textToHtml("设 $x^2$ 与 $$\\frac{1}{2}$$ 价格 $5");
    expect(count(html, 'class="katex"')).toBe(2);
    expect(count(html, 'class="katex-display"')).toBe(1);
    expect(html.endsWith(" 价格 $5")).toBe(true);
  });

  it.each([
    ["\\(a\\)", false],
    ["\\[a\\]", true],
    ["$$a$$", true],
    ["$a$", false],
  ])("%s", (text, display) => {
    const html = textToHtml(text);
    expect(html).toContain('class="katex"');
    expect(html.includes("katex-display")).toBe(display);
  });

  it("shows KaTeX's error for a broken formula and renders the rest", () => {
    const html = textToHtml("前 $\\frac{1}{$ 中 $y$ 后");
    expect(html).toContain("katex-error");
    expect(html).toMatch(/title="ParseError: KaTeX parse error/);
    expect(html).toContain(" 中 ");
    expect(count(html, 'class="katex"')).toBe(1);
    expect(html.endsWith(" 后")).toBe(true);
  });

  it("renders \\toprule as a rule instead of failing", () => {
    expect(rewriteFormula("\\toprule[1pt] a \\cmidrule(lr){1-2} b \\midrule \\cline{2-3} \\bottomrule")).toBe(
      "\\hline a  b \\hline  \\hline",
    );
    const html = textToHtml("$\\begin{array}{c}\\toprule a\\\\\\bottomrule\\end{array}$");
    expect(html).not.toContain("katex-error");
    expect(html).toContain("hline");
  });

  it("keeps markup from the source as text", () => {
    const html = textToHtml('<img src=x onerror="alert(1)"> & $a<b$');
    expect(html.startsWith('&lt;img src=x onerror="alert(1)"&gt; &amp; ')).toBe(true);
    expect(html).not.toContain("<img");
    expect(textToHtml("$\\href{javascript:alert(1)}{x}$")).not.toContain("javascript:alert(1)\"");
  });
});

describe("text commands", () => {
  it.each([
    ["\\textbf{粗}", "<strong>粗</strong>"],
    ["\\emph{斜}\\textit{体}", "<em>斜</em><em>体</em>"],
    ["\\underline{线}", "<u>线</u>"],
    ["\\textbf{\\emph{嵌}}", "<strong><em>嵌</em></strong>"],
    ["\\zhu{注}", '<span class="zhu">（注）</span>'],
    ["\\score{5}", '<span class="score">（5 分）</span>'],
    ["\\circlednumber{1}\\circlednumber{15}", "①⑮"],
    ["\\circlednumber{16}", "(16)"],
    ["\\circlednumber{0}", "(0)"],
    ["a\\quad b\\,c\\ d~e", "a  b c d e"],
    ["一\\\\二\n三", "一<br>二<br>三"],
    ["a\\\\ b", "a<br> b"],
    ["\\textbf{a{b}c}", "<strong>a{b}c</strong>"],
    ["\\textbf{未闭合", "\\textbf{未闭合"],
    ["\\quadrant", "\\quadrant"],
    ["<b>\\zhu{<i>}</b>", '&lt;b&gt;<span class="zhu">（&lt;i&gt;）</span>&lt;/b&gt;'],
  ])("%s", (text, want) => {
    expect(plainTextToHtml(text)).toBe(want);
  });
});

describe("highlighting", () => {
  it("marks each occurrence once for upper and lower case words", () => {
    expect(plainTextToHtml("Abc and abc", "abc ABC")).toBe('<mark class="kv-mark">Abc</mark> and <mark class="kv-mark">abc</mark>');
  });

  it("prefers the longest word and never marks markup of its own", () => {
    expect(plainTextToHtml("\\textbf{ab} abc", "ab abc strong")).toBe(
      '<strong><mark class="kv-mark">ab</mark></strong> <mark class="kv-mark">abc</mark>',
    );
    expect(plainTextToHtml("a & b", "amp")).toBe("a &amp; b");
    expect(plainTextToHtml("\\textbf{x}", "strong")).toBe("<strong>x</strong>");
    expect(plainTextToHtml("a<b", "lt")).toBe("a&lt;b");
  });

  it("never splits a formula", () => {
    const html = textToHtml("frac 值 $\\frac{1}{2}$", "frac 2");
    expect(count(html, "<mark")).toBe(1);
    expect(html).not.toContain("katex-error");
    expect(html).toBe(`${'<mark class="kv-mark">frac</mark> 值 '}${textToHtml("$\\frac{1}{2}$")}`);
  });
});

describe("the display tree", () => {
  it("holds source characters only in text leaves and formulas", () => {
    expect(textInlines("<i>粗</i>\\textbf{体}$x$\n", "i")).toEqual([
      { t: "text", s: "<" },
      { t: "mark", s: "i" },
      { t: "text", s: ">粗</" },
      { t: "mark", s: "i" },
      { t: "text", s: ">" },
      { t: "strong", children: [{ t: "text", s: "体" }] },
      { t: "math", tex: "x", display: false },
      { t: "br" },
    ]);
  });
});

describe("questionMedia", () => {
  it("collects META media, images outside comments and analysis media once each", () => {
    const source = [
      "%%KOVRIN-META v=0.1",
      "%% id: q1",
      "%% media: [assets/a.png, , b.mp3]",
      "%%END-META",
      "\\begin{question}",
      "\\includegraphics{a.png} % \\includegraphics{hidden.png}",
      "\\includegraphics[width=2cm]{.\\assets\\c.PDF}",
      "\\end{question}",
      "\\iffalse %%ANALYSIS:text",
      "看图 \\includegraphics{d.webp}",
      "\\fi",
      "\\iffalse %%ANALYSIS:video:讲解",
      "e.mkv",
      "\\fi",
      "\\iffalse %%ANALYSIS:audio",
      "./assets/b.mp3",
      "\\fi",
      "",
    ].join("\n");
    expect(questionMedia(parseQuestion(source))).toEqual([
      { filename: "assets/a.png", kind: "image" },
      { filename: "b.mp3", kind: "audio" },
      { filename: "./assets/c.PDF", kind: "image" },
      { filename: "d.webp", kind: "image" },
      { filename: "e.mkv", kind: "video" },
    ]);
  });

  it("counts an unknown extension as an image", () => {
    const q = parseQuestion("%%KOVRIN-META v=0.1\n%% media: [x.bin, y]\n%%END-META\n");
    expect(questionMedia(q).map((m) => m.kind)).toEqual(["image", "image"]);
  });
});

describe("cutSource", () => {
  it.each([
    ["a text within the limit stays whole", "已知 $x=1$", 10, "已知 $x=1$"],
    ["a formula the limit falls in is left out whole", "已知函数 $f(x)=\\dfrac{2x+1}{x-1}$ 的定义域", 12, "已知函数…"],
    ["a formula before the limit is kept", "设 $x$ 为实数，求其最小值与最大值", 12, "设 $x$ 为实数，求其…"],
    ["a \\( formula is kept whole or left out", "求 \\(a^2+b^2\\) 的值", 8, "求…"],
    ["a brace group the limit falls in is left out", "如图 \\textbf{重要的说明文字}", 12, "如图…"],
    ["a command cut in two goes", "如图 \\circlednumber{1} 所示", 7, "如图…"],
    ["a Latin word cut in two goes", "阅读 passage about science", 18, "阅读 passage about…"],
    ["characters, not code units, are counted", "𝑥𝑦𝑧 三个字", 4, "𝑥𝑦𝑧…"],
  ])("%s", (_name, text, limit, want) => {
    expect(cutSource(text, limit)).toBe(want);
  });
});
