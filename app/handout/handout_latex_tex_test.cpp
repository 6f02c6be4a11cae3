// A handout whose Typst attempt fails is typeset by the real xelatex with the exam-zh class
// and the shipped macro packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/exam/testing/exam_fixtures.hpp"
#include "app/exam/testing/paper_picture_fixtures.hpp"
#include "app/handout/handout_build.hpp"
#include "app/handout/handout_store.hpp"
#include "app/handout/testing/handout_library.hpp"
#include "base/json/writer.hpp"
#include "render/testing/tools.hpp"

namespace kovrin::app {
namespace {

using exam_testing::error_text;

namespace fs = std::filesystem;
using handout_testing::handout_question;
using handout_testing::kNow;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using ::testing::HasSubstr;

std::string sh_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Handout `id` of the library at `root` built with the shipped templates, its Typst attempt
// failing so that XeLaTeX typesets it.
std::expected<HandoutRenderResult, AppError> build_with_xelatex(const fs::path& root,
                                                                std::string_view id) {
  const fs::path source = KOVRIN_SOURCE_DIR;
  return build_handout_pdf(root, source / "resources/exam-zh", source / "resources/handout", id,
                           kNow, handout_render_services(), [](auto, auto, const fs::path&) {
                             return std::expected<std::string, std::string>(
                                 std::unexpected(std::string("engine unavailable")));
                           });
}

TEST(HandoutLatexFallback, FixtureHandoutCompilesWithXelatex) {
  kovrin::testing::TempDir dir;
  // A "#" in the library path: the graphics path of each question must still find its picture.
  const fs::path root = dir.path() / "lib#1";
  const auto add = [&](std::string_view id, const std::string& text) {
    const fs::path p = root / "ch1" / std::string(id) / "source.kvq";
    write_file(p, text);
    return p;
  };
  add("q-1", handout_question("q-1", "%% source: 2024 北京卷\n", "函数 $f(x)=x^2$ 的最小值是多少？",
                              "最小值为零"));
  const fs::path pic = add("q-2", handout_question("q-2", "",
                                                   "如图所示的三角形\\par"
                                                   "\\includegraphics[width=2cm]{tri.png}"
                                                   "\\includegraphics[width=1cm]{边.png}",
                                                   "三角形面积为六"));
  ASSERT_EQ(std::system(
                ("convert -size 40x30 xc:blue " + sh_quote(pic.parent_path() / "tri.png")).c_str()),
            0);
  // Added by the editor: in the assets folder, named bare.
  fs::create_directories(pic.parent_path() / "assets");
  ASSERT_EQ(std::system(
                ("convert -size 50x20 xc:red " + sh_quote(pic.parent_path() / "assets" / "边.png"))
                    .c_str()),
            0);
  add("q-3", handout_question("q-3", "", "判断 $2>1$ 是否成立。", "成立"));
  ASSERT_TRUE(build_index(root));

  HandoutPlan plan;
  plan.title = "二次函数 A&B";
  plan.subject = "数学";
  plan.answer_display = AnswerDisplay::Appendix;
  plan.show_source = true;
  plan.document_id = "h-1";
  plan.blocks = {HandoutCover{"第一讲"},
                 HandoutHeading{"一、函数的最值", 1},
                 HandoutKnowledgeSummary{"顶点式给出最值"},
                 HandoutExample{"q-1", {"q-2"}},
                 HandoutPageBreak{},
                 HandoutPractice{{"q-3"}}};
  ASSERT_TRUE(save_handout_record(root, "h-1", plan, 1));

  const auto built = build_with_xelatex(root, "h-1");
  const fs::path build = handout_build_dir(root, "h-1");
  ASSERT_TRUE(built) << error_text(built) << "\n"
                     << read_file(build / "handout-20251206T054640Z.log");
  EXPECT_EQ(built->pdf_path, (build / "handout-20251206T054640Z.pdf").string());
  EXPECT_EQ(built->tex_path, (build / "handout-20251206T054640Z.tex").string());
  EXPECT_TRUE(built->warnings.empty());
  // The Typst attempt failed on the picture question's "\\par" before it reached the engine.
  EXPECT_THAT(read_file(build / "typst-error-20251206T054640Z.log"),
              HasSubstr("reason:\n[E_CMD_RENDER] 题目 q-2 转译失败: "));
  EXPECT_THAT(read_file(built->tex_path), HasSubstr("\\kovrinhandoutcover{二次函数 A\\&B}"));

  const std::string text =
      render::testing::command_output("pdftotext " + sh_quote(built->pdf_path) + " -");
  for (const char* want :
       {"二次函数 A&B", "数学", "第一讲", "一、函数的最值", "顶点式给出最值", "例题 1", "练习 1",
        "的最小值是多少", "如图所示的三角形", "是否成立", "来源：2024 北京卷", "参考答案与解析",
        "最小值为零", "三角形面积为六", "成立", "讲义第"}) {
    EXPECT_THAT(text, HasSubstr(want)) << text;
  }
  // The answers come after the questions, in the appendix.
  EXPECT_LT(text.find("是否成立"), text.find("最小值为零")) << text;
  const std::string images =
      render::testing::command_output("pdfimages -list " + sh_quote(built->pdf_path));
  EXPECT_THAT(images, HasSubstr(" 40    30 ")) << images;
  EXPECT_THAT(images, HasSubstr(" 50    20 ")) << images;
}

// Chinese inside formulas prints on the handout, in the question and in the appendix's answer;
// a character no font has is left out by TeX, and the build says which question lacks it, by
// the handout's label, and what the handout's own texts lack.
TEST(HandoutLatexFallback, ChineseInsideFormulasPrintsAndMissingCharactersAreNamed) {
  kovrin::testing::TempDir dir;
  const fs::path root = dir.path() / "lib";
  write_file(root / "ch1" / "q-1" / "source.kvq",
             handout_question("q-1", "", "求 $V_{圆柱}$ 与 $5 元，现价 $ 的值。", "$v_{乙车}=3$"));
  write_file(root / "ch1" / "q-2" / "source.kvq",
             handout_question("q-2", "", "牌 🀄 与 $x_{🀄}$。", "无"));
  ASSERT_TRUE(build_index(root));
  HandoutPlan plan;
  plan.title = "公式🀅";
  plan.subject = "数学";
  plan.answer_display = AnswerDisplay::Appendix;
  plan.document_id = "h-cjk";
  plan.blocks = {HandoutCover{"第一讲"}, HandoutPractice{{"q-1", "q-2"}}};
  ASSERT_TRUE(save_handout_record(root, "h-cjk", plan, 1));
  const auto built = build_with_xelatex(root, "h-cjk");
  ASSERT_TRUE(built) << error_text(built);
  std::string text =
      render::testing::command_output("pdftotext " + sh_quote(built->pdf_path) + " -");
  std::erase(text, '\n');
  for (const char* want : {"圆柱", "元，现价", "乙车"}) EXPECT_THAT(text, HasSubstr(want)) << text;
  EXPECT_EQ(
      built->warnings,
      (std::vector<std::string>{
          "[W_MISSING_CHAR] 练习 2（q-2）里的“🀄”（U+1F004）在讲义的字体里没有，印出的讲义缺了它们",
          "[W_MISSING_CHAR] 讲义标题、小标题或知识梳理里的“🀅”（U+1F005）在讲义的字体里没有，"
          "印出的讲义缺了它们"}));
}

// What the screens show, the handout prints: the shapes TeX's driver misprints as they are
// (16-bit with alpha, a turned photo), those it cannot read (an animated GIF, a WebP with alpha,
// an SVG) and one it prints as it is, a page each, checked on the pages pdftoppm draws.
TEST(HandoutLatexFallback, PicturesPrintAsTheScreensShowThem) {
  kovrin::testing::TempDir dir;
  const fs::path root = dir.path() / "lib";
  std::vector<std::string> qids;
  std::vector<exam_testing::PaperPictureCase> shown;
  for (const auto& c : exam_testing::paper_picture_cases()) {
    const std::string file = c.file;
    if (file != "rgba16.png" && file != "greya16.png" && file != "turned-6.jpg" &&
        file != "rgb8.png" && file != "animated.gif" && file != "lossy-alpha.webp" &&
        file != "drawing.svg")
      continue;
    const std::string qid = "q-" + std::to_string(qids.size() + 1);
    const fs::path folder = root / "ch1" / qid;
    exam_testing::make_paper_picture(c, folder / "assets" / file);
    write_file(
        folder / "source.kvq",
        handout_question(qid, "", "图：\\par\\includegraphics[width=5cm]{" + file + "}\\clearpage",
                         std::nullopt));
    qids.push_back(qid);
    shown.push_back(c);
  }
  ASSERT_EQ(qids.size(), 7u);
  ASSERT_TRUE(build_index(root));
  HandoutPlan plan;
  plan.title = "看图";
  plan.subject = "数学";
  plan.answer_display = AnswerDisplay::Hidden;
  plan.document_id = "h-pic";
  plan.blocks = {HandoutPractice{qids}};
  ASSERT_TRUE(save_handout_record(root, "h-pic", plan, 1));
  const auto built = build_with_xelatex(root, "h-pic");
  ASSERT_TRUE(built) << error_text(built);
  ASSERT_FALSE(built->tex_path.empty());
  const auto pages = exam_testing::page_inks(built->pdf_path, 100);
  ASSERT_GE(pages.size(), shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(shown[i].file);
    EXPECT_EQ(exam_testing::ink_verdict(shown[i], pages[i], 100), "");
  }
  // The copies lie in the handout's build folder.
  std::size_t copies = 0;
  for (const auto& e : fs::directory_iterator(handout_build_dir(root, "h-pic") / "pictures")) {
    (void)e;
    ++copies;
  }
  EXPECT_EQ(copies, 6u);
}

// Pictures written one after another print on the handout as the screens stack them: five of
// 5 cm in a row are all on the page, and one of 30 cm is scaled down to the line.
TEST(HandoutLatexFallback, PicturesInARowStayOnThePage) {
  kovrin::testing::TempDir dir;
  const fs::path root = dir.path() / "lib";
  const fs::path folder = root / "ch1" / "q-row";
  exam_testing::make_paper_picture(
      {"块.png", {"-size", "200x120", "xc:red"}, "PNG24:", exam_testing::PictureInk::RedDisc},
      folder / "assets" / "块.png");
  std::string row = "五个方块：";
  for (int i = 0; i < 5; ++i) row += "\\includegraphics[width=5cm]{块.png}";
  write_file(folder / "source.kvq",
             handout_question("q-row", "", row + "\\clearpage\\includegraphics[width=30cm]{块.png}",
                              std::nullopt));
  ASSERT_TRUE(build_index(root));
  HandoutPlan plan;
  plan.title = "看图";
  plan.subject = "数学";
  plan.answer_display = AnswerDisplay::Hidden;
  plan.document_id = "h-row";
  plan.blocks = {HandoutPractice{{"q-row"}}};
  ASSERT_TRUE(save_handout_record(root, "h-row", plan, 1));
  const auto built = build_with_xelatex(root, "h-row");
  ASSERT_TRUE(built) << error_text(built);
  const double cm = 100 / 2.54;
  const auto row_page = exam_testing::red_box(built->pdf_path, 1, 100);
  EXPECT_GE(row_page.red, 0.97 * 5 * (5 * cm) * (3 * cm)) << row_page.red;
  EXPECT_LT(row_page.x1, row_page.page_width - cm);
  const auto wide = exam_testing::red_box(built->pdf_path, 2, 100);
  EXPECT_LT(wide.x1, wide.page_width - cm);
  EXPECT_NEAR(static_cast<double>(wide.y1 - wide.y0 + 1) / (wide.x1 - wide.x0 + 1), 0.6, 0.01);
}

// On the Typst road (pictures named by their assets/ path) pictures stack as on the screens, and
// one of 30 cm is scaled down to the line, its proportions kept, instead of running off the page.
TEST(HandoutTypst, APictureWiderThanTheLineIsScaledToIt) {
  kovrin::testing::TempDir dir;
  const fs::path root = dir.path() / "lib";
  const fs::path folder = root / "ch1" / "q-row";
  exam_testing::make_paper_picture(
      {"a.png", {"-size", "200x120", "xc:red"}, "PNG24:", exam_testing::PictureInk::RedDisc},
      folder / "assets" / "a.png");
  std::string row = "五个方块：";
  for (int i = 0; i < 5; ++i) row += "\\includegraphics[width=5cm]{assets/a.png}";
  write_file(folder / "source.kvq",
             handout_question("q-row", "", row + "\n\n\\includegraphics[width=30cm]{assets/a.png}",
                              std::nullopt));
  ASSERT_TRUE(build_index(root));
  HandoutPlan plan;
  plan.title = "看图";
  plan.subject = "数学";
  plan.answer_display = AnswerDisplay::Hidden;
  plan.document_id = "h-row";
  plan.blocks = {HandoutPractice{{"q-row"}}};
  ASSERT_TRUE(save_handout_record(root, "h-row", plan, 1));
  const fs::path source = KOVRIN_SOURCE_DIR;
  auto built = build_handout_pdf(root, source / "resources/exam-zh", source / "resources/handout",
                                 "h-row", kNow, handout_render_services());
  ASSERT_TRUE(built) << error_text(built);
  EXPECT_EQ(built->tex_path, "");  // typeset by Typst
  const double cm = 100 / 2.54;
  const auto row_page = exam_testing::red_box(built->pdf_path, 1, 100);
  EXPECT_GE(row_page.red, 0.97 * 5 * (5 * cm) * (3 * cm)) << row_page.red;
  const auto wide = exam_testing::red_box(built->pdf_path, 2, 100);
  EXPECT_GT(wide.x0, cm);
  EXPECT_LT(wide.x1, wide.page_width - cm);
  EXPECT_NEAR(static_cast<double>(wide.y1 - wide.y0 + 1) / (wide.x1 - wide.x0 + 1), 0.6, 0.01);
  EXPECT_GE(wide.red, 0.98 * (wide.x1 - wide.x0 + 1) * (wide.y1 - wide.y0 + 1));
}

// A handout that XeLaTeX cannot typeset says which of its questions stopped it, by the label
// the handout gives it, and which picture it lacks: in the stem, in a variation, in an answer
// of the appendix; a failure that is not a picture's names the question and no picture.
TEST(HandoutLatexFallback, AFailedCompileNamesTheQuestionAsTheHandoutDoes) {
  const struct Case {
    const char* name;
    const char* stem;      // of the failing question
    const char* solution;  // of the failing question
    bool variation;        // the failing question is the example's variation, else practice
    AnswerDisplay answers;
    const char* label;
    std::optional<std::string> picture;
  } cases[] = {
      {"stem", "如图\\includegraphics{圆.png}，求半径。", "半径为一", false, AnswerDisplay::Hidden,
       "练习 1", "圆.png"},
      {"variation", "如图\\includegraphics[width=2cm]{sub/弦.png}。", "略", true,
       AnswerDisplay::Inline, "变式 1.1", "sub/弦.png"},
      {"appendix", "求面积。", "如图\\includegraphics{解.png}", false, AnswerDisplay::Appendix,
       "练习 1", "解.png"},
      {"not a picture", "求 $\\undefinedthing$ 的值。", "略", false, AnswerDisplay::Hidden,
       "练习 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kovrin::testing::TempDir dir;
    const fs::path root = dir.path() / "lib";
    write_file(root / "ch1/q-1/source.kvq", handout_question("q-1", "", "例题的题面。", "例题答"));
    write_file(root / "ch1/q-2/source.kvq", handout_question("q-2", "", c.stem, c.solution));
    ASSERT_TRUE(build_index(root));
    HandoutPlan plan;
    plan.title = "缺图讲义";
    plan.subject = "数学";
    plan.answer_display = c.answers;
    plan.document_id = "h-1";
    if (c.variation) {
      plan.blocks = {HandoutExample{"q-1", {"q-2"}}};
    } else {
      plan.blocks = {HandoutExample{"q-1", {}}, HandoutPractice{{"q-2"}}};
    }
    ASSERT_TRUE(save_handout_record(root, "h-1", plan, 1));
    const auto built = build_with_xelatex(root, "h-1");
    ASSERT_FALSE(built);
    const auto* failure = std::get_if<AppError::Command>(&built.error().value);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code, "E-CMD-RENDER");
    EXPECT_THAT(failure->detail, HasSubstr("xelatex 编译失败"));
    EXPECT_EQ(failure->context,
              (json::Value(json::Object{
                  {"qid", "q-2"},
                  {"label", c.label},
                  {"folder", "ch1/q-2"},
                  {"picture", c.picture ? json::Value(*c.picture) : json::Value(nullptr)}})))
        << json::to_text(failure->context).value_or("?");
  }
}

}  // namespace
}  // namespace kovrin::app
