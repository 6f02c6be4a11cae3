// What the screens show, the exam paper prints: a paper with one picture of each shape a page,
// typeset by the real xelatex, each page drawn by pdftoppm and its pixels checked.
#include <gtest/gtest.h>

#include <map>

#include "app/exam/testing/exam_fixtures.hpp"
#include "app/exam/testing/paper_picture_fixtures.hpp"
#include "app/exam_render/exam_pipeline.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/digest.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using exam_testing::error_text;
using exam_testing::ink_verdict;
using exam_testing::make_paper_picture;
using exam_testing::page_inks;
using exam_testing::paper_picture_cases;
using render_testing::RenderLibrary;

constexpr int kDpi = 100;

TEST(ExamPaperPictures, EveryShapePrintsAsTheScreensShowIt) {
  testing::TempDir dir;
  RenderLibrary lib(dir.path() / "lib");
  const auto cases = paper_picture_cases();
  std::vector<std::pair<std::string, int>> items;
  std::map<fs::path, std::string> originals;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string qid = "q-pic-" + std::to_string(i + 1);
    // Named bare from the assets folder, as the editor adds a picture; one a page.
    const fs::path picture = lib.root() / "questions" / qid / "assets" / cases[i].file;
    make_paper_picture(cases[i], picture);
    originals[picture] = sha256_hex(testing::read_file(picture));
    lib.add_question(qid, std::string("图 ") + cases[i].file +
                              "：\\par\\includegraphics[width=5cm]{" + cases[i].file +
                              "}\\clearpage");
    items.emplace_back(qid, 5);
  }
  lib.add_exam("exam-pic", {{"一、看图题", items}});
  PassThroughPlugins plugins;
  RenderOpts keep;
  keep.keep_intermediates = true;
  auto r = render_exam_to_pdf(lib.root(), fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh",
                              "exam-pic", keep, 1700000000, plugins, RenderEngine::xelatex);
  ASSERT_TRUE(r) << error_text(r);

  const auto pages = page_inks(r->pdf_path, kDpi);
  ASSERT_GE(pages.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(ink_verdict(cases[i], pages[i], kDpi), "");
  }
  // TeX read the copies of the three shapes that need one from the build folder, and every
  // other picture from the library; the library's files are as they were.
  ASSERT_TRUE(r->tex_source);
  std::size_t copies = 0;
  for (std::size_t at = r->tex_source->find("{pictures/"); at != std::string::npos;
       at = r->tex_source->find("{pictures/", at + 1))
    ++copies;
  // The two 16-bit RGBA, 16-bit grey with alpha, the two turned, the two GIFs, the two WebPs
  // and the SVG.
  EXPECT_EQ(copies, 10u);
  for (const auto& c : cases) {
    const std::string file = c.file;
    const bool copied = file.starts_with("rgba16") || file == "greya16.png" ||
                        file.starts_with("turned") || file.ends_with(".gif") ||
                        file.ends_with(".webp") || file.ends_with(".svg");
    EXPECT_EQ(r->tex_source->find(std::string("{") + c.file + "}") == std::string::npos, copied)
        << c.file;
  }
  for (const auto& [path, digest] : originals)
    EXPECT_EQ(sha256_hex(testing::read_file(path)), digest) << path;
}

// Pictures written one after another as the screens stack them: five of 5 cm in a row (wider
// together than the line) are all on the page, in lines that break between them, and one of
// 30 cm is scaled down to the line, its proportions kept; on the student and teacher papers.
TEST(ExamPaperPictures, PicturesInARowStayOnThePage) {
  testing::TempDir dir;
  RenderLibrary lib(dir.path() / "lib");
  const fs::path picture = lib.root() / "questions" / "q-row" / "assets" / "块.png";
  make_paper_picture(
      {"块.png", {"-size", "200x120", "xc:red"}, "PNG24:", exam_testing::PictureInk::RedDisc},
      picture);
  testing::write_file(lib.root() / "questions" / "q-wide" / "assets" / "宽.png",
                      testing::read_file(picture));
  std::string row = "五个方块：";
  for (int i = 0; i < 5; ++i) row += "\\includegraphics[width=5cm]{块.png}";
  lib.add_question("q-row", row + "\\clearpage");
  lib.add_question("q-wide", "一个宽图：\\par\\includegraphics[width=30cm]{宽.png}\\clearpage");
  lib.add_exam("exam-row", {{"一、看图题", {{"q-row", 5}, {"q-wide", 5}}}});
  PassThroughPlugins plugins;
  for (const char* variant : {"student", "teacher"}) {
    SCOPED_TRACE(variant);
    RenderOpts opts;
    opts.variant_override = variant;
    auto r = render_exam_to_pdf(lib.root(), fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh",
                                "exam-row", opts, 1700000000, plugins, RenderEngine::xelatex);
    ASSERT_TRUE(r) << error_text(r);
    const double cm = kDpi / 2.54;
    const exam_testing::RedBox row_page = exam_testing::red_box(r->pdf_path, 1, kDpi);
    // Five whole blocks of 5 x 3 cm, none cut at the page's edge, inside the page's margins.
    EXPECT_GE(row_page.red, 0.97 * 5 * (5 * cm) * (3 * cm)) << row_page.red;
    EXPECT_LE(row_page.red, 1.03 * 5 * (5 * cm) * (3 * cm)) << row_page.red;
    EXPECT_LT(row_page.x1, row_page.page_width - cm);
    EXPECT_GT(row_page.y1 - row_page.y0, 5 * cm);  // more than one line of them
    const exam_testing::RedBox wide = exam_testing::red_box(r->pdf_path, 2, kDpi);
    const double w = static_cast<double>(wide.x1 - wide.x0 + 1);
    const double h = static_cast<double>(wide.y1 - wide.y0 + 1);
    EXPECT_GT(wide.x0, cm);
    EXPECT_LT(wide.x1, wide.page_width - cm);
    EXPECT_GT(w, 12 * cm);  // the line's width, not the page's
    EXPECT_NEAR(h / w, 0.6, 0.01);
    EXPECT_GE(static_cast<double>(wide.red), 0.98 * w * h);
  }
}

// A picture the paper cannot read at all stops the export before TeX runs, with the question
// by its number, where its pictures belong, the picture as written and why: never a question
// to check at large.
TEST(ExamPaperPictures, AnUnreadablePictureIsNamedWithItsQuestionAndWhy) {
  testing::TempDir dir;
  RenderLibrary lib(dir.path() / "lib");
  lib.add_question("q-ok", "如图：");
  const fs::path folder = lib.root() / "questions" / "q-gif";
  testing::write_file(folder / "assets" / "动图.gif", "GIF89a\x08\x00");  // cut after its size
  lib.add_question("q-gif", "如图：\\includegraphics[width=3cm]{动图.gif}");
  lib.add_exam("exam-gif", {{"一、看图题", {{"q-ok", 5}, {"q-gif", 5}}}});
  PassThroughPlugins plugins;
  for (const char* variant : {"student", "answersOnly"}) {
    SCOPED_TRACE(variant);
    RenderOpts opts;
    opts.variant_override = variant;
    auto r = render_exam_to_pdf(lib.root(), fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh",
                                "exam-gif", opts, 1700000000, plugins, RenderEngine::xelatex);
    if (std::string_view(variant) == "answersOnly") {
      // The answers-only paper holds no question text, so no picture of it.
      EXPECT_TRUE(r) << error_text(r);
      continue;
    }
    ASSERT_FALSE(r);
    const auto* e = std::get_if<AppError::Command>(&r.error().value);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "E-CMD-RENDER");
    EXPECT_EQ(e->detail, "图片 动图.gif 印不到纸上：GIF 数据已损坏");
    EXPECT_EQ(e->context, json::Value(json::Object{{"picture", "动图.gif"},
                                                   {"pictureProblem", "GIF 数据已损坏"},
                                                   {"qid", "q-gif"},
                                                   {"number", std::uint64_t{2}},
                                                   {"folder", "questions/q-gif"}}));
  }
}

}  // namespace
}  // namespace kovrin::app
