// The render command end to end with the real TeX tools: the reply, the registered PDF, and
// the rendered files taken out again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/exam_commands/exam_commands.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

TEST(RenderExamPdfCommand, RendersRegistersAndExports) {
  testing::TempDir dir;
  render_testing::RenderLibrary lib(dir.path() / "lib");
  lib.add_question("q-1", "丙题：化简 $\\frac{2}{4}$。");
  lib.add_exam("exam-1", {{"一、计算题", {{"q-1", 5}}}});
  const std::optional<fs::path> resources = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh";
  const json::Value opts_arg =
      *json::parse(R"({"keepIntermediates":true,"variantOverride":"teacher"})");
  auto opts = deserialize_render_opts(&opts_arg);
  ASSERT_TRUE(opts);
  ExamPdfPreviewState state;
  // The XeLaTeX road is taken for the kept intermediates of a bypassed paper: a title preset
  // other than "standard" is XeLaTeX-only.
  auto plan = lib.plan("exam-1", {{"一、计算题", {{"q-1", 5}}}});
  plan.layout = ExamLayoutWire{"a4", "compact", false};
  lib.add_exam_record("exam-1", plan);
  auto r = render_exam_pdf(lib.root().string(), "exam-1", *opts, resources, nullptr, state);
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  ASSERT_TRUE(r->tex_path);
  auto reply = json::parse(serialize_exam_render_result(*r));
  ASSERT_TRUE(reply);
  // The reply says which road typeset the paper and why.
  EXPECT_EQ(reply->find("engine")->as_string(), "xelatex");
  EXPECT_EQ(reply->find("engineReason")->as_string(), "bypass");
  EXPECT_THAT(reply->find("engineDetail")->as_string(),
              ::testing::HasSubstr("titlePreset=compact"));
  EXPECT_EQ(reply->find("pdfPath")->as_string().find('\\'), std::string::npos);
  auto served = read_exam_pdf(r->pdf_path, state);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, testing::read_file(r->pdf_path));
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  auto copied = copy_exam_tex(lib.root().string(), *r->tex_path, (out / "paper.tex").string());
  ASSERT_TRUE(copied) << fmt_app_error(copied.error());
  EXPECT_EQ(testing::read_file(out / "paper.tex"), *r->tex_source);
  auto bundle = export_exam_bundle(lib.root().string(), r->pdf_path, r->tex_path,
                                   (out / "exam.zip").string());
  ASSERT_TRUE(bundle) << fmt_app_error(bundle.error());
  EXPECT_EQ(bundle->files, (std::vector<std::string>{"paper.pdf", "paper.tex"}));
}

}  // namespace
}  // namespace kovrin::app
