// A generated corpus of questions of every kind that together use every text macro and math
// command the translator knows; every one must translate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "render/translator.hpp"
#include "render/typst_render.hpp"
#include "render/worker_pool.hpp"
#include "render/world.hpp"

namespace kovrin::render {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCorpusSize = 1200;

// Running-text pieces; each is valid wherever a stem, choice or sub-question text stands.
const std::vector<std::string_view> kTextPieces = {
    "\\emph{重点}",
    "\\textit{斜体 $x$}",
    "\\textbf{加粗 \\emph{嵌套}}",
    "\\true",
    "\\false",
    "换行\\\\下一行",
    "\\ 空格",
    "编号 \\#1",
    "打折 50\\%",
    "A\\&B",
    "a\\_b",
    "\\{集合\\}",
    "\\(x+1\\)",
    "\\[y=2\\]",
    "符号 a*b-c/d<e>f@g[h]_i`j~k'l\"m",
    "\\begin{kvqtypst}\n#rect(width: 2cm, height: 1cm)[框]\n\\end{kvqtypst}",
    "% 这是注释，不会显示\n",
    "中文标点：，。、；！？",
};

// Formulas; each piece alone between "$" signs is a valid formula.
const std::vector<std::string_view> kMathPieces = {
    "\\ln x",
    "\\sin x",
    "\\cos x",
    "\\tan x",
    "a\\ge b",
    "a\\geq b",
    "a\\geqslant b",
    "a\\le b",
    "a\\leq b",
    "a\\leqslant b",
    "a\\gt b",
    "a\\lt b",
    "a\\ne b",
    "a\\neq b",
    "x\\in A",
    "a\\times b",
    "1,\\ldots,n",
    "\\infty",
    "90\\circ",
    "\\frac{1}{2}",
    "\\dfrac{a}{b}",
    "\\frac12",
    "\\sqrt{2}",
    "\\sqrt x",
    "\\mathrm{d}x",
    "\\mathbb{R}",
    "\\mathbb N",
    "\\mathbb{Z}",
    "\\mathbb{Q}",
    "\\mathbb{C}",
    "\\fillin[x]",
    "\\fillin*[y]",
    "a\\,b",
    "a\\ b",
    "\\#",
    "\\&",
    "\\_",
    "\\{x\\}",
    "50\\%",
    "x^2",
    "x_{ij}",
    "a/b",
    "f'(x)=|x|?",
    "{(a+b)}^{2}",
    "\\mu\\nu\\xi\\pi",
    "\\Xi\\Pi\\eta",
    "\\rho\\tau\\phi",
    "\\chi\\psi",
    "\\Phi\\Psi",
    "\\beta\\zeta\\iota",
    "\\alpha+\\gamma",
    "\\delta\\theta",
    "\\kappa\\sigma",
    "\\omega",
    "\\Gamma\\Delta",
    "\\Theta\\Sigma",
    "\\Omega",
    "\\lambda\\Lambda",
    "\\epsilon",
};

// Every macro of the text and math tables, to check that the corpus uses them all.
constexpr std::array<std::string_view, 9> kTextMacros = {
    "emph", "textit", "textbf", "true", "false", "paren", "fillin", "begin", "includegraphics"};
constexpr std::array<std::string_view, 56> kMathCommands = {
    "ln",     "sin",      "cos",   "tan",   "ge",    "geq",   "geqslant", "le",
    "leq",    "leqslant", "gt",    "lt",    "ne",    "neq",   "in",       "times",
    "ldots",  "infty",    "circ",  "frac",  "dfrac", "sqrt",  "mathrm",   "mathbb",
    "fillin", "mu",       "nu",    "xi",    "pi",    "Xi",    "Pi",       "eta",
    "rho",    "tau",      "phi",   "chi",   "psi",   "Phi",   "Psi",      "beta",
    "zeta",   "iota",     "alpha", "gamma", "delta", "theta", "kappa",    "sigma",
    "omega",  "Gamma",    "Delta", "Theta", "Sigma", "Omega", "lambda",   "Lambda"};

struct Generated {
  std::string source;
  std::string kind;  // the kind the question is written to be
  bool allow_assets = false;
  std::vector<std::string> answer_letters;
  std::size_t choice_count = 0;  // the choices of the question's own choice list
};

std::string text_piece(std::size_t i) { return std::string(kTextPieces[i % kTextPieces.size()]); }
std::string formula(std::size_t i, bool blanks_allowed = true) {
  std::string_view piece = kMathPieces[i % kMathPieces.size()];
  // A blank makes a question a fill-in one; a solve or unknown question must not hold one.
  while (!blanks_allowed && piece.find("fillin") != std::string_view::npos)
    piece = kMathPieces[++i % kMathPieces.size()];
  return "$" + std::string(piece) + "$";
}

// A sentence of running text: a text piece and a formula, different ones for each `i`.
std::string sentence(std::size_t i, bool blanks_allowed = true) {
  return "已知 " + text_piece(i) + " 与 " + formula(i * 7 + 3, blanks_allowed) + "，求值。";
}

// A choices environment of `count` choices; choice `correct` is starred.
std::string choices(std::size_t i, std::size_t count, std::size_t correct,
                    std::vector<std::string>& letters) {
  std::string out = "\\begin{choices}\n";
  for (std::size_t c = 0; c < count; ++c) {
    out += c == correct ? "\\item* " : "\\item ";
    out += c % 2 == 0 ? formula(i + c * 5) : text_piece(i + c * 3);
    out += "\n";
    if (c == correct) letters.emplace_back(1, static_cast<char>('A' + c % 26));
  }
  return out + "\\end{choices}\n";
}

Generated generate(std::size_t i) {
  static const std::array<std::string, 6> kKinds = {"choice", "judge",    "fill",
                                                    "solve",  "material", "unknown"};
  Generated g;
  g.kind = kKinds[i % kKinds.size()];
  std::string body = sentence(i, g.kind != "solve" && g.kind != "unknown") + "\n";
  if (i % 5 == 0) {
    g.allow_assets = true;
    body += i % 10 == 0 ? "\\includegraphics{assets/fig-" + std::to_string(i) + ".png}\n"
                        : "\\includegraphics[width=5.5cm]{assets/a" + std::to_string(i) + ".jpg}\n";
  }
  std::string after;
  if (g.kind == "choice") {
    const std::size_t count = i % 97 == 0 ? 28 : 4;  // some with more than 26 choices
    body += "\\paren\n" + choices(i, count, count - 1 - i % 3, g.answer_letters);
    g.choice_count = count;
  } else if (g.kind == "judge") {
    body += "判断对错 \\paren[" + std::string(i % 2 == 0 ? "\\true" : "\\false") + "]\n";
  } else if (g.kind == "fill") {
    body += "填空 \\fillin[" + std::to_string(i) + "] 与 \\fillin*[答]\n";
  } else if (g.kind == "material") {
    body += "\\begin{problem}\n" + sentence(i + 1) + "\n\\end{problem}\n";
    body += "\\begin{problem}\n" + sentence(i + 2) + "\n" + choices(i, 4, i % 4, g.answer_letters) +
            "\\end{problem}\n";
  }
  if (g.kind != "unknown")
    after = "\\begin{solution}\n略，" + sentence(i + 4) + "\n\\end{solution}\n";
  g.source = "%%KOVRIN-META v=0.1\n%% id: q-" + std::to_string(i) + "\n%%END-META\n" +
             "\\begin{question}\n" + body + "\\end{question}\n" + after;
  return g;
}

TEST(TranslatorCorpusTest, EveryGeneratedQuestionTranslates) {
  std::map<std::string, std::size_t> kinds;
  std::string all_sources;
  for (std::size_t i = 0; i < kCorpusSize; ++i) {
    const Generated g = generate(i);
    all_sources += g.source;
    const auto q = translate_question_to_typst(g.source, g.allow_assets);
    ASSERT_TRUE(q.has_value()) << g.source << "\n-> " << fmt_translate_error(q.error());
    ASSERT_EQ(q->kind, g.kind) << g.source;
    EXPECT_EQ(q->answer_letters, g.answer_letters) << g.source;
    EXPECT_EQ(q->choice_count, g.choice_count) << g.source;
    // Nothing of the question language is left over, the solution and comments are gone.
    EXPECT_EQ(q->typst.find("\\begin"), std::string::npos) << q->typst;
    EXPECT_EQ(q->typst.find("略"), std::string::npos) << q->typst;
    EXPECT_EQ(q->typst.find("注释"), std::string::npos) << q->typst;
    EXPECT_EQ(q->typst.rfind(g.kind == "material" ? "#block[\n#strong[材料：] 已知 "
                                                  : "#block[\n#strong[题目：] 已知 ",
                             0),
              0u);
    ++kinds[q->kind];
  }
  EXPECT_EQ(kinds.size(), 6u);
  for (std::string_view name : kTextMacros)
    EXPECT_NE(all_sources.find("\\" + std::string(name)), std::string::npos) << name;
  for (std::string_view name : kMathCommands) {
    bool used = false;
    for (std::string_view piece : kMathPieces) {
      const std::string command = "\\" + std::string(name);
      for (std::size_t at = piece.find(command); at != std::string_view::npos && !used;
           at = piece.find(command, at + 1)) {
        const std::size_t after = at + command.size();
        used = after == piece.size() || !std::isalpha(static_cast<unsigned char>(piece[after]));
      }
    }
    EXPECT_TRUE(used) << name;
  }
}

// Every translation compiles: the corpus in documents of 100 questions each, with the
// pictures the sources name present in each question's assets folder.
TEST(TranslatorCorpusTest, EveryTranslationCompilesWithTypst) {
  kovrin::testing::TempDir dir;
  const fs::path png = dir.path() / "pixel.png";
  const fs::path jpg = dir.path() / "pixel.jpg";
  ASSERT_EQ(std::system(("convert -size 4x4 xc:white '" + png.string() +
                         "' && convert -size 4x4 "
                         "xc:white '" +
                         jpg.string() + "'")
                            .c_str()),
            0);
  WorkerPoolConfig cfg = default_worker_pool_config();
  cfg.document_budget = std::chrono::seconds(120);
  WorkerPool pool(cfg);
  constexpr std::size_t kPerDocument = 100;
  for (std::size_t first = 0; first < kCorpusSize; first += kPerDocument) {
    std::string main = "#set text(lang: \"zh\", region: \"cn\")\n";
    std::vector<TypstQuestion> questions;
    for (std::size_t i = first; i < std::min(kCorpusSize, first + kPerDocument); ++i) {
      const Generated g = generate(i);
      auto q = translate_question_to_typst(g.source, g.allow_assets);
      ASSERT_TRUE(q.has_value()) << fmt_translate_error(q.error());
      const std::string id = "q-" + std::to_string(i);
      TypstQuestion tq{id, q->typst, std::nullopt};
      if (g.allow_assets) {
        const fs::path assets = dir.path() / id / "assets";
        fs::create_directories(assets);
        fs::copy_file(png, assets / ("fig-" + std::to_string(i) + ".png"));
        fs::copy_file(jpg, assets / ("a" + std::to_string(i) + ".jpg"));
        tq.assets_dir = assets;
      }
      main += *question_include_directive(id) + "\n#pagebreak(weak: true)\n";
      questions.push_back(std::move(tq));
    }
    auto pdf = render_document_pdf(main, std::move(questions), dir.path(), pool);
    ASSERT_TRUE(pdf.has_value()) << "questions " << first
                                 << "+: " << render_error_message(pdf.error());
    EXPECT_TRUE(pdf->starts_with("%PDF-"));
  }
}

}  // namespace
}  // namespace kovrin::render
