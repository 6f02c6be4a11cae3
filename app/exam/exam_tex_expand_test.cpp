#include "app/exam/exam_tex.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

TEST(FindUnsafeTexPrimitive, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> found;
  } cases[] = {{"\\write18{rm -rf}", "write"},
               {"\\input{x}", "input"},
               {"\\inputencoding{utf8}", std::nullopt},
               {"\\writer", std::nullopt},
               {"% \\input{x}\n", std::nullopt},
               {"a\r% c\r\\openin", "openin"},
               {"\\@input{x}", "@input"},
               {"\\input", "input"},
               {"\\%\\include{x}", "include"}};
  for (const auto& c : cases) EXPECT_EQ(find_unsafe_tex_primitive(c.text), c.found) << c.text;
}

TEST(FindUnsafeExamTexts, ScansPlanTextsAndRawPreamble) {
  ExamPlan plan;
  plan.name = "期中";
  plan.subject = "数学";
  plan.groups = {ExamGroup{"一、选择题", {}, std::string("每题 5 分")}};
  EXPECT_TRUE(find_unsafe_exam_texts(plan, std::nullopt));
  EXPECT_TRUE(find_unsafe_exam_texts(plan, std::string("\\usepackage{amsmath}\\inputencoding")));
  auto bad_preamble = find_unsafe_exam_texts(plan, std::string("\\input{/etc/passwd}"));
  ASSERT_FALSE(bad_preamble);
  EXPECT_TRUE(bad_preamble.error().starts_with("E-RENDER-UNSAFE-TEX: 排版模板的 rawPreamble 含文件读写原语 \\input，"));
  ExamPlan p2 = plan;
  p2.groups[0].instruction = "\\immediate\\write18{id}";
  auto bad_group = find_unsafe_exam_texts(p2, std::nullopt);
  ASSERT_FALSE(bad_group);
  EXPECT_NE(bad_group.error().find("第 1 大题的说明 含文件读写原语 \\write"), std::string::npos);
  ExamPlan p3 = plan;
  p3.notice = "\\openout1=x";
  EXPECT_FALSE(find_unsafe_exam_texts(p3, std::nullopt));
  ExamPlan p4 = plan;
  p4.name = "\\read16 to\\x";
  EXPECT_FALSE(find_unsafe_exam_texts(p4, std::nullopt));
}

class ExpandExamTex : public ::testing::Test {
 protected:
  fs::path question(const std::string& id, const std::string& text) {
    fs::path p = dir_.path() / "q" / id / "source.kvq";
    testing::write_file(p, text);
    return p;
  }
  std::string folder(const std::string& id) { return fs::canonical(dir_.path() / "q" / id).string(); }
  std::string group(const std::string& id, const std::string& body) {
    return "\\begingroup\n\\catcode37=12\\catcode35=12\\relax\n\\graphicspath{{\\detokenize{" +
           folder(id) + "/}}}\n\\catcode37=14\\catcode35=6\\relax\n" + body + "\n\\endgroup\n";
  }
  testing::TempDir dir_;
};

constexpr std::string_view kFill =
    "%%KOVRIN-META v=0.1\n%% id: a\n%% type: 填空题\n%% subject: 数学\n%% answer: [7]\n"
    "%%END-META\n\\begin{question}\n$3+4=$\\fillin\n\\end{question}\n";

TEST_F(ExpandExamTex, VariantsGolden) {
  const fs::path a = question("a", std::string(kFill));
  const std::string src =
      "\\documentclass{exam-zh}\n% \\kovrinq{x}{1}\n\\begin{document}\n\\kovrinq {a}\t{5}\n"
      "\\kovrinqbegin{no}\n\\%\\kovrinq{b}{2}\n\\end{document}\n";
  const std::vector<ResolvedQuestion> rs = {{"a", 5, a}, {"b", 2, std::nullopt}};
  auto student = expand_exam_tex(src, 2, rs, ExamVariant::Student);
  ASSERT_TRUE(student) << student.error();
  auto projected = project_answers(kFill);
  ASSERT_TRUE(projected);
  const std::string answers = answer_appendix_tex(projected->blocks);
  ASSERT_FALSE(answers.empty());
  const std::string head = "\\documentclass{exam-zh}\n% \\kovrinq{x}{1}\n\\begin{document}\n";
  const std::string tail = "\n\\kovrinqbegin{no}\n\\%\\kovrinmissing{b}\n\n\\end{document}\n";
  EXPECT_EQ(*student, head + "\\kovrinqbegin{a}{5}\n" +
                          group("a", "\\examsetup{question/index=1}\n" + projected->source) +
                          "\\kovrinqend{}\n" + tail);
  auto teacher = expand_exam_tex(src, 2, rs, ExamVariant::Teacher);
  ASSERT_TRUE(teacher);
  EXPECT_EQ(*teacher, head + "\\kovrinqbegin{a}{5}\n" +
                          group("a", "\\examsetup{question/index=1}\n" + projected->source + "\n" +
                                         answers) +
                          "\\kovrinqend{}\n" + tail);
  auto only = expand_exam_tex(src, 2, rs, ExamVariant::AnswersOnly);
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, head + "\\par\\noindent\\textbf{第 1 题（5 分）}\\par\n" + group("a", answers) + tail);
  auto mixed = expand_exam_tex(src, 2, rs, ExamVariant::Mixed);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, head + "\\kovrinqbegin{a}{5}\n" +
                        group("a", "\\examsetup{question/index=1}\n" + projected->source) +
                        "\\kovrinqend{}\n" + "\n\\kovrinqbegin{no}\n\\%\\kovrinmissing{b}\n\n" +
                        "\n\\clearpage\n\\section*{参考答案与解析}\n" +
                        "\\par\\noindent\\textbf{第 1 题（5 分）}\\par\n" + group("a", answers) +
                        "\n\\end{document}\n");
}

TEST_F(ExpandExamTex, BomAndCrLfExpandLikeThePlainFile) {
  std::string crlf;
  for (char c : kFill) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const fs::path plain = question("p", std::string(kFill));
  const fs::path bom = question("m", "\xEF\xBB\xBF\xEF\xBB\xBF" + crlf);
  auto x = expand_exam_tex("\\kovrinq{p}{1}", 1, {{"p", 1, plain}}, ExamVariant::Teacher);
  auto y = expand_exam_tex("\\kovrinq{p}{1}", 1, {{"p", 1, bom}}, ExamVariant::Teacher);
  ASSERT_TRUE(x && y);
  std::string expected = *x;
  const std::string from = folder("p"), to = folder("m");
  expected.replace(expected.find(from), from.size(), to);
  EXPECT_EQ(*y, expected);
}

TEST_F(ExpandExamTex, ScanFailures) {
  const fs::path a = question("a", std::string(kFill));
  struct Case {
    std::string src;
    std::size_t count;
    std::string error;
  } cases[] = {
      {"\\kovrinq{a}{1}\\kovrinq{a}{1}", 3, "[E_CMD_PARSE] expand_exam_tex: qrefs.len()=3 与 resolved.len()=1 不一致"},
      {"x\\kovrinq\n{a}{1}", 1, "[E_CMD_PARSE] \\kovrinq 后未找到 { at byte 1"},
      {"\\kovrinq{a{b}}{5}", 1, "[E_CMD_PARSE] \\kovrinq 参数含嵌套 {} (byte 10)"},
      {"\\kovrinq{a}", 1, "[E_CMD_PARSE] \\kovrinq 后未找到 score { at byte 11"},
      {"\\kovrinq{a", 1, "[E_CMD_PARSE] \\kovrinq 参数未闭合 (start byte 8)"},
      {"none", 1, "[E_CMD_PARSE] expand_exam_tex: scan ranges=0 与 resolved=1 不一致"},
  };
  for (const auto& c : cases) {
    std::vector<ResolvedQuestion> rs(c.count == 3 ? 1 : 1, ResolvedQuestion{"a", 1, a});
    auto r = expand_exam_tex(c.src, c.count, rs, ExamVariant::Student);
    ASSERT_FALSE(r) << c.src;
    EXPECT_EQ(r.error(), c.error) << c.src;
  }
  EXPECT_TRUE(expand_exam_tex("\\kovrinq{a\\}b}{5}", 1, {{"a", 1, a}}, ExamVariant::Student));
}

TEST_F(ExpandExamTex, QuestionFailures) {
  const fs::path unsafe = question("u", "\\begin{question}\n\\input{/etc/passwd}\n\\end{question}\n");
  const fs::path empty = question("e", "%%KOVRIN-META v=0.1\n%% id: e\n%%END-META\n  \n");
  auto u = expand_exam_tex("\\kovrinq{u}{1}", 1, {{"u", 1, unsafe}}, ExamVariant::Student);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().starts_with("E-RENDER-UNSAFE-TEX: 题目 u 的源码 含文件读写原语 \\input，")) << u.error();
  auto e = expand_exam_tex("\\kovrinq{e}{1}", 1, {{"e", 1, empty}}, ExamVariant::Student);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "[E_CMD_PARSE] 题目 e 没有题目内容");
  auto missing_file = expand_exam_tex("\\kovrinq{z}{1}", 1, {{"z", 1, dir_.path() / "nope.kvq"}},
                                      ExamVariant::Student);
  ASSERT_FALSE(missing_file);
  EXPECT_TRUE(missing_file.error().starts_with("[E_CMD_IO] 读题源 ")) << missing_file.error();
  const fs::path braced = question("{x}", std::string(kFill));
  auto b = expand_exam_tex("\\kovrinq{x}{1}", 1, {{"x", 1, braced}}, ExamVariant::Student);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "[E_CMD_PARSE] 题源目录包含 LaTeX 不支持的路径字符");
  auto no_end = expand_exam_tex("\\kovrinq{a}{1}", 1, {{"a", 1, question("a", std::string(kFill))}},
                                ExamVariant::Mixed);
  ASSERT_FALSE(no_end);
  EXPECT_EQ(no_end.error(), "[E_CMD_PARSE] mixed 试卷缺少 \\end{document}");
  EXPECT_TRUE(expand_exam_tex("\\kovrinq{a}{1}", 1, {{"a", 1, std::nullopt}}, ExamVariant::Mixed));
}

TEST(ReplaceKvqtypstBlocks, PlaceholderAndUnterminated) {
  const std::string box(kTypstPlaceholderBox);
  EXPECT_EQ(box.size(), 168u);
  EXPECT_EQ(replace_kvqtypst_blocks("x\\begin{kvqtypst}#rect()\\end{kvqtypst}y"), "x" + box + "y");
  EXPECT_EQ(replace_kvqtypst_blocks("x\\begin{kvqtypst}#rect()"), "x" + box);
  EXPECT_EQ(replace_kvqtypst_blocks("plain"), "plain");
}

}  // namespace
}  // namespace kovrin::app
