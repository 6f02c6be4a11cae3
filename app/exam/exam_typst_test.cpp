/*
 * Checks how a plan and its resolved questions become Typst source. The fixture writes three
 * question files and a plan that uses them in another order than their ids; the tests follow that
 * data through exam_document_material, compare assemble_exam_typst with the preview document, and
 * finally compile the result and read its text back. Question files are written in SetUp, so a
 * test can replace one with put before it assembles.
 */
#include "app/exam/exam_typst.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

#include "app/exam/testing/exam_fixtures.hpp"
#include "base/testing/temp_dir.hpp"
#include "render/typst_render.hpp"
#include "render/world.hpp"

namespace kovrin::app {
namespace {

using exam_testing::error_text;
namespace fs = std::filesystem;

// Puts the metadata block in front of the body, so each question file has an id that matches its
// folder and an answer line.
std::string question(std::string_view id, std::string_view body) {
  return "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) + "\n%% answer: A\n%%END-META\n" +
         std::string(body);
}

class ExamAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    put("q-1",
        "\\begin{question}\n已知 $x^2=4$，求 $x$。\n\\end{question}\n"
        "\\begin{solution}\n$x=2$ 或 $x=-2$。\n\\end{solution}\n");
    put("q-2",
        "\\begin{question}\n下列说法正确的是\\paren\n\\begin{choices}\n\\item 甲\n"
        "\\item 乙\n\\item 丙\n\\item 丁\n\\end{choices}\n\\end{question}\n");
    put("q-3",
        "\\begin{question}\n阅读材料。\n\\begin{problem}\n第一问\n\\end{problem}\n"
        "\\begin{problem}\n第二问\n\\end{problem}\n\\end{question}\n");
    plan.name = "期中考试";
    plan.subject = "数学";
    plan.total_score = 15;
    plan.notice = "考试时间 90 分钟";
    plan.exam_date = "2026-11-01";
    // Read group by group, the items run q-2, q-1, q-3. The resolved list must keep that same
    // order, since it is one flat list paired with the items by position.
    plan.groups = {ExamGroup{"一、选择题", {ExamItem{"q-2", 5, 0}}, std::nullopt},
                   ExamGroup{"二、解答题",
                             {ExamItem{"q-1", 5, 12}, ExamItem{"q-3", 5, 0}},
                             std::string("写出过程")}};
    resolved = {{"q-2", 5, file("q-2")}, {"q-1", 5, file("q-1")}, {"q-3", 5, file("q-3")}};
  }
  // Only builds the path; put writes the file there.
  fs::path file(std::string_view id) const {
    return dir.path() / "items" / (std::string(id) + ".q") / "source.kvq";
  }
  void put(std::string_view id, std::string_view body) {
    kovrin::testing::write_file(file(id), question(id, body));
  }

  kovrin::testing::TempDir dir;
  ExamPlan plan;
  std::vector<ResolvedQuestion> resolved;
};

TEST_F(ExamAssembly, PairingFollowsThePlanAndChecksItsCounts) {
  auto m = exam_document_material(dir.path(), plan, resolved);
  ASSERT_TRUE(m.has_value()) << error_text(m);
  ASSERT_EQ(m->groups.size(), 2u);
  ASSERT_EQ(m->groups[1].items.size(), 2u);
  EXPECT_EQ(m->groups[0].items[0].qid, "q-2");
  EXPECT_EQ(m->groups[1].items[0].qid, "q-1");
  EXPECT_EQ(m->groups[1].items[0].spacing_after_mm, 12);
  // The material carries the file's full text, metadata block included.
  EXPECT_EQ(m->groups[1].items[1].source, kovrin::testing::read_file(file("q-3")));
  EXPECT_EQ(m->groups[1].instruction, std::optional<std::string>("写出过程"));

  // Three items in the plan against two resolved entries: the counts are compared, so a short list
  // is refused instead of leaving an item unpaired.
  auto fewer = resolved;
  fewer.pop_back();
  EXPECT_EQ(error_text(exam_document_material(dir.path(), plan, fewer)),
            "[E_CMD_PARSE] exam_document_material: 分组题目数与 resolved 数不一致 (3 != 2)");
  // Index 1 is q-1 in the flat order, which is why the message names that question.
  auto missing = resolved;
  missing[1].source_path.reset();
  EXPECT_EQ(error_text(exam_document_material(dir.path(), plan, missing)),
            "[E_CMD_MISSING_QID] 题目 q-1 缺少题源（typst 装配不支持占位）");
}

// The exam PDF's source is the preview document with each question's included file standing
// inline where its include line was, under the caller's layout.
TEST_F(ExamAssembly, WholeExamSourceIsThePreviewDocumentWithTheQuestionsInline) {
  // The variants share one expectation, so a variant that the preview and the whole exam treated
  // differently would show up here.
  for (ExamVariant variant :
       {ExamVariant::Student, ExamVariant::Teacher, ExamVariant::Mixed, ExamVariant::AnswersOnly}) {
    plan.variant = variant;
    auto material = exam_document_material(dir.path(), plan, resolved);
    ASSERT_TRUE(material.has_value()) << error_text(material);
    auto preview = render::build_exam_preview_document(*material);
    ASSERT_TRUE(preview.has_value()) << render::render_error_message(preview.error());
    // The preview keeps the main document and the questions' Typst text apart; the loop joins them
    // by hand to get the text the whole exam should equal.
    std::string expected = preview->first;
    for (const render::TypstQuestion& q : preview->second) {
      const std::string include = render::question_include_directive(q.id).value() + "\n";
      // Looked up afresh for each question, because every replacement shifts the text after it. A
      // missing include line stops the test before replace is given npos.
      const std::size_t at = expected.find(include);
      ASSERT_NE(at, std::string::npos) << q.id;
      expected.replace(at, include.size(), q.typst + "\n");
    }
    // The preview call takes no layout, so the exact comparison holds only while these values
    // yield the same text as the preview's own settings.
    auto whole = assemble_exam_typst(dir.path(), plan, resolved, {"a4", "5", true});
    ASSERT_TRUE(whole.has_value()) << error_text(whole);
    EXPECT_EQ(*whole, expected) << static_cast<int>(variant);
  }
}

TEST_F(ExamAssembly, AssetReferencesAreRefusedInTheWholeExam) {
  // Replaces the file SetUp wrote. The picture itself is never created, and the refusal is
  // expected from the reference alone.
  put("q-1", "\\begin{question}\n\\includegraphics{assets/a.png}\n\\end{question}\n");
  auto whole = assemble_exam_typst(dir.path(), plan, resolved, {"a4", "-4", false});
  ASSERT_FALSE(whole.has_value());
  EXPECT_TRUE(error_text(whole).starts_with("[E_CMD_RENDER] Typst 装配失败: "))
      << error_text(whole);
}

TEST_F(ExamAssembly, AssembledExamCompilesWithTheTypstWorker) {
  plan.variant = ExamVariant::Mixed;
  auto whole = assemble_exam_typst(dir.path(), plan, resolved, {"a3", "-4", true});
  ASSERT_TRUE(whole.has_value()) << error_text(whole);
  auto pdf = render::render_typst_pdf(*whole, dir.path(), dir.path());
  ASSERT_TRUE(pdf.has_value()) << render::render_error_message(pdf.error());
  const fs::path out = dir.path() / "exam.pdf";
  kovrin::testing::write_file(out, *pdf);
  // pdftotext has to be installed: popen starts a shell and succeeds even when the command is
  // unknown, so its absence shows as empty text in the checks below. The deleter closes the pipe
  // with pclose, as popen requires.
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      ::popen(("pdftotext -raw '" + out.string() + "' -").c_str(), "r"), ::pclose);
  ASSERT_TRUE(p);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) text.append(buf, n);
  // The first three strings come from the fixture's plan and questions. The last appears in
  // neither, so it proves that the assembly added the answer section.
  for (const char* want : {"期中考试", "第一问", "第二问", "参考答案与解答"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

}  // namespace
}  // namespace kovrin::app
