// Compiles with the real xelatex and exam-zh class of the TeX installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "app/exam/exam_tex.hpp"
#include "app/exam/testing/exam_fixtures.hpp"
#include "app/exam/xelatex_run.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/render/tool_runner.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::app {
namespace {

using exam_testing::error_text;
namespace fs = std::filesystem;

std::string tool_output(const std::string& program, std::vector<std::string> args) {
  ToolRunOptions o;
  o.args = std::move(args);
  o.working_dir = fs::temp_directory_path();
  auto out = run_external_tool(search_executable({program}, {"/usr/bin", "/bin"}), o);
  if (!out) return "<" + error_text(out) + ">";
  return out->stdout_bytes +
         (out->exit_code == 0 ? "" : "<exit " + std::to_string(out->exit_code) + ">");
}

class XelatexCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A "#" in the library path: the graphics path must still find the picture.
    root_ = dir_.path() / "lib#1";
    template_dir_ = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh" / "default";
    build_ = root_ / ".index" / "build" / "exam-1";
    fs::create_directories(build_);
    wrapper_dir_ = dir_.path() / "wrap";
    count_ = dir_.path() / "passes";
    const fs::path real = search_executable({"xelatex"}, {"/usr/bin"});
    testing::write_file(wrapper_dir_ / "xelatex", "#!/bin/sh\necho pass >> '" + count_.string() +
                                                      "'\nexec '" + real.string() + "' \"$@\"\n");
    ::chmod((wrapper_dir_ / "xelatex").c_str(), 0755);
  }
  fs::path question(const std::string& id, const std::string& body) {
    fs::path p = root_ / "questions" / id / "source.kvq";
    testing::write_file(p, "%%KOVRIN-META v=0.1\n%% id: " + id + "\n%%END-META\n" + body);
    return p;
  }
  int passes() const {
    std::ifstream in(count_);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  std::expected<void, AppError> compile(const std::vector<ResolvedQuestion>& resolved,
                                        const ExamPlan& plan) {
    auto bad = find_unsafe_exam_texts(plan, std::nullopt);
    if (!bad) return bad;
    const std::string source =
        write_exam_source(plan, exam_preamble_tex({"-4", std::nullopt, false, false}),
                          "2026-01-01T00:00:00Z", "standard");
    auto tex = expand_exam_tex(source, resolved.size(), resolved, plan.variant, root_);
    if (!tex) return std::unexpected(tex.error());
    if (auto ok = prepare_xelatex_macros(build_, template_dir_); !ok)
      return std::unexpected(ok.error());
    tex_ = build_ / "exam-20260101T000000Z.tex";
    testing::write_file(tex_, *tex);
    const fs::path xelatex = search_executable({"xelatex"}, {wrapper_dir_});
    fs::path log = tex_;
    log.replace_extension(".log");
    return run_xelatex(xelatex, tex_, root_, build_, template_dir_,
                       texinputs_env(build_, template_dir_, root_), log);
  }
  // Compiles `source` as it stands, past every check of the texts.
  std::expected<void, AppError> compile_source(const std::string& source) {
    if (auto ok = prepare_xelatex_macros(build_, template_dir_); !ok)
      return std::unexpected(ok.error());
    tex_ = build_ / "probe.tex";
    testing::write_file(tex_, source);
    return run_xelatex(search_executable({"xelatex"}, {wrapper_dir_}), tex_, root_, build_,
                       template_dir_, texinputs_env(build_, template_dir_, root_),
                       build_ / "probe.log");
  }
  std::string probe_text() {
    return tool_output("pdftotext", {(build_ / "probe.pdf").string(), "-"});
  }
  testing::TempDir dir_;
  fs::path root_, template_dir_, build_, wrapper_dir_, count_, tex_;
};

std::string first_line_of(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

ExamPlan plan_for(std::vector<ExamItem> items, ExamVariant variant) {
  ExamPlan plan;
  plan.name = "期中测试卷";
  plan.subject = "数学";
  plan.variant = variant;
  plan.notice = "答题前请填写姓名";
  for (const auto& i : items) plan.total_score += i.score;
  plan.groups = {ExamGroup{"一、选择与解答", items, std::string("共三题")}};
  return plan;
}

TEST_F(XelatexCompile, FixtureExamCompilesInTwoPassesWithChineseMathPictureAndMaterial) {
  const fs::path choice =
      question("choice-1",
               "\\begin{question}\n已知方程 $x^2-5x+6=0$，则较小的根为\\paren[A]\n"
               "\\begin{choices}\n\\item 2 \\item 3 \\item 5 \\item 6\n\\end{choices}\n"
               "\\end{question}\n");
  const fs::path picture =
      question("pic-1",
               "\\begin{question}\n如图所示的三角形\\par\\includegraphics[width=2cm]{tri.png}\n"
               "\\end{question}\n");
  ASSERT_EQ(std::system(("convert -size 40x30 xc:blue '" +
                         (picture.parent_path() / "tri.png").string() + "'")
                            .c_str()),
            0);
  const fs::path material = question(
      "mat-1",
      "\\begin{question}\n阅读下面的材料：春眠不觉晓，处处闻啼鸟。\n\\par 回答：作者是谁？\n"
      "\\end{question}\n");
  const std::vector<ResolvedQuestion> resolved = {
      {"choice-1", 5, choice}, {"pic-1", 5, picture}, {"mat-1", 10, material}};
  auto ok = compile(resolved, plan_for({{"choice-1", 5, 0}, {"pic-1", 5, 10}, {"mat-1", 10, 0}},
                                       ExamVariant::Teacher));
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(passes(), 2);
  const std::string pdf = (build_ / "exam-20260101T000000Z.pdf").string();
  const std::string text = tool_output("pdftotext", {pdf, "-"});
  EXPECT_NE(text.find("已知方程"), std::string::npos) << text;
  EXPECT_NE(text.find("春眠不觉晓"), std::string::npos) << text;
  EXPECT_NE(text.find("期中测试卷"), std::string::npos) << text;
  EXPECT_NE(tool_output("pdffonts", {pdf}).find("Fandol"), std::string::npos);
  const std::string images = tool_output("pdfimages", {"-list", pdf});
  EXPECT_NE(images.find(" 40    30 "), std::string::npos) << images;
  EXPECT_EQ(tool_output("qpdf", {"--check", pdf}).find("<exit"), std::string::npos);
}

TEST_F(XelatexCompile, BrokenDocumentSummaryHoldsTheTexErrorLine) {
  const fs::path broken =
      question("bad-1", "\\begin{question}\n\\kovrinnosuchmacro 题\n\\end{question}\n");
  auto ok = compile({{"bad-1", 5, broken}}, plan_for({{"bad-1", 5, 0}}, ExamVariant::Student));
  ASSERT_FALSE(ok);
  EXPECT_TRUE(error_text(ok).starts_with("[E_CMD_RENDER] xelatex 编译失败 (exit=Some(1)):\n"))
      << error_text(ok);
  const auto log_part = error_text(ok).find("\n--- log ---\n");
  ASSERT_NE(log_part, std::string::npos) << error_text(ok);
  const std::string lines = error_text(ok).substr(log_part);
  EXPECT_NE(lines.find(".tex:"), std::string::npos) << error_text(ok);
  EXPECT_NE(lines.find(": Undefined control sequence."), std::string::npos) << error_text(ok);
  EXPECT_EQ(lines.find("日志过长"), std::string::npos) << error_text(ok);
  EXPECT_EQ(passes(), 1);
  // The paper names its Chinese font set: the class probes no other system's font files, so
  // the summary says only what happened here.
  EXPECT_EQ(error_text(ok).find("Not reading from"), std::string::npos) << error_text(ok);
  EXPECT_NE(kovrin::testing::read_file(build_ / "exam-20260101T000000Z.log")
                .find("ctex-fontset-fandol.def"),
            std::string::npos);
}

TEST_F(XelatexCompile, PlanTextWithAFilePrimitiveNeverReachesTex) {
  const fs::path q = question("q-1", "\\begin{question}\n题\n\\end{question}\n");
  ExamPlan plan = plan_for({{"q-1", 5, 0}}, ExamVariant::Student);
  plan.groups[0].title = "\\input{/etc/hostname}";
  auto ok = compile({{"q-1", 5, q}}, plan);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(error_text(ok).starts_with("E-RENDER-UNSAFE-TEX: ")) << error_text(ok);
  EXPECT_EQ(passes(), 0);
}

// TeX itself, whatever reaches it, reads only the build folder, the library and the template
// by relative names, and its own tree.
TEST_F(XelatexCompile, TexReadsNeitherAbsoluteNorClimbingNorDotPaths) {
  ASSERT_TRUE(fs::exists("/etc/passwd"));
  question("q-1", "\\begin{question}\n题\n\\end{question}\n");
  const std::string outside = (fs::path(KOVRIN_SOURCE_DIR) / "CMakeLists.txt").string();
  auto ok = compile_source(
      "\\documentclass{article}\n\\begin{document}\n"
      "A\\IfFileExists{/etc/passwd}{YES}{NO}\n"
      "B\\IfFileExists{" +
      outside +
      "}{YES}{NO}\n"
      "C\\IfFileExists{../../../questions/q-1/source.kvq}{YES}{NO}\n"
      "D\\IfFileExists{.index/build/exam-1/probe.tex}{YES}{NO}\n"
      "E[\\filesize{/etc/passwd}][\\mdfivesum file {/etc/passwd}]\n"
      "F\\IfFileExists{questions/q-1/source.kvq}{YES}{NO}\n"
      "G\\IfFileExists{kovrin-macros.sty}{YES}{NO}\n"
      "\\end{document}\n");
  ASSERT_TRUE(ok) << error_text(ok);
  const std::string text = probe_text();
  for (const char* want : {"ANO", "BNO", "CNO", "DNO", "E[][]", "FYES", "GYES"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST_F(XelatexCompile, InputOfAnAbsolutePathFailsWithoutTheFile) {
  const std::string secret = first_line_of("/etc/passwd");
  ASSERT_FALSE(secret.empty());
  // The primitive itself, past LaTeX's file test.
  auto ok = compile_source(
      "\\documentclass{article}\n\\begin{document}\n"
      "\\catcode`\\_=12 \\catcode`\\#=12 \\csname @@input\\endcsname /etc/passwd \n"
      "\\end{document}\n");
  ASSERT_FALSE(ok);
  EXPECT_NE(error_text(ok).find("Not reading from /etc/passwd (openin_any = p)"), std::string::npos)
      << error_text(ok);
  EXPECT_EQ(error_text(ok).find(secret), std::string::npos) << error_text(ok);
  EXPECT_EQ(testing::read_file(build_ / "probe.log").find(secret), std::string::npos);
  EXPECT_FALSE(fs::exists(build_ / "probe.pdf"));
}

TEST_F(XelatexCompile, PictureOutsideTheLibraryIsRefused) {
  const fs::path secret = dir_.path() / "private" / "secret.png";
  fs::create_directories(secret.parent_path());
  ASSERT_EQ(std::system(("convert -size 40x30 xc:red '" + secret.string() + "'").c_str()), 0);
  // graphicx would include it without reading it first, as its name has an extension.
  auto ok = compile_source(
      "\\documentclass{article}\n\\usepackage{graphicx}\n\\begin{document}\n"
      "\\includegraphics{" +
      secret.string() + "}\n\\end{document}\n");
  ASSERT_FALSE(ok);
  EXPECT_NE(error_text(ok).find("Package kovrin Error: 图片 " + secret.string() +
                                " 不存在或不在题库内，拒绝读取"),
            std::string::npos)
      << error_text(ok);
  EXPECT_FALSE(fs::exists(build_ / "probe.pdf"));
}

TEST_F(XelatexCompile, TexWritesOnlyIntoTheBuildFolder) {
  auto ok = compile_source(
      "\\documentclass{article}\n\\begin{document}\nx\\newwrite\\w\n"
      "\\immediate\\openout\\w=written.tex\\immediate\\write\\w{x}\\immediate\\closeout\\w\n"
      "\\end{document}\n");
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_TRUE(fs::exists(build_ / "written.tex"));
  EXPECT_FALSE(fs::exists(root_ / "written.tex"));
  auto climbing = compile_source(
      "\\documentclass{article}\n\\begin{document}\nx\\newwrite\\w\n"
      "\\immediate\\openout\\w=../../../evil.tex\\immediate\\write\\w{x}\\immediate\\closeout\\w\n"
      "\\end{document}\n");
  ASSERT_FALSE(climbing);
  EXPECT_NE(error_text(climbing).find("Not writing to ../../../evil.tex"), std::string::npos)
      << error_text(climbing);
  EXPECT_FALSE(fs::exists(root_ / "evil.tex"));
}

// A folder whose name holds "^^" forms, "%" and "#": its pictures are found by name as written.
TEST_F(XelatexCompile, PictureInAFolderWithTexCharactersIsFound) {
  const fs::path q = question("hat^^7d%#-1",
                              "\\begin{question}\n图\\includegraphics{tri.png}\n"
                              "\\end{question}\n");
  ASSERT_EQ(
      std::system(
          ("convert -size 40x30 xc:blue '" + (q.parent_path() / "tri.png").string() + "'").c_str()),
      0);
  auto ok = compile({{"p-1", 5, q}}, plan_for({{"p-1", 5, 0}}, ExamVariant::Student));
  ASSERT_TRUE(ok) << error_text(ok);
  const std::string images =
      tool_output("pdfimages", {"-list", (build_ / "exam-20260101T000000Z.pdf").string()});
  EXPECT_NE(images.find(" 40    30 "), std::string::npos) << images;
}

// The editor adds pictures to a question's assets folder, and every screen shows one named bare:
// the paper finds it there too, after the question's own folder, and nowhere else.
TEST_F(XelatexCompile, PicturesOfTheAssetsFolderAreFoundByTheirBareNames) {
  const auto picture = [](const fs::path& at, const std::string& size) {
    fs::create_directories(at.parent_path());
    return std::system(("convert -size " + size + " xc:blue '" + at.string() + "'").c_str());
  };
  const fs::path q = question("pic-1",
                              "\\begin{question}\n如图\\includegraphics[width=4cm]{三角形.png}\n"
                              "\\includegraphics{tri.png}\\includegraphics{sq}"
                              "\\includegraphics{assets/written.png}\\includegraphics{both.png}\n"
                              "\\end{question}\n");
  const fs::path assets = q.parent_path() / "assets";
  ASSERT_EQ(picture(assets / "三角形.png", "41x31"), 0);
  ASSERT_EQ(picture(assets / "tri.png", "42x32"), 0);
  ASSERT_EQ(picture(assets / "sq.png", "43x33"), 0);
  ASSERT_EQ(picture(assets / "written.png", "44x34"), 0);
  // A name in both folders: the question's folder comes first, as it always did.
  ASSERT_EQ(picture(q.parent_path() / "both.png", "45x35"), 0);
  ASSERT_EQ(picture(assets / "both.png", "46x36"), 0);
  auto ok = compile({{"pic-1", 5, q}}, plan_for({{"pic-1", 5, 0}}, ExamVariant::Student));
  ASSERT_TRUE(ok) << error_text(ok);
  const std::string images =
      tool_output("pdfimages", {"-list", (build_ / "exam-20260101T000000Z.pdf").string()});
  for (const char* size : {" 41    31 ", " 42    32 ", " 43    33 ", " 44    34 ", " 45    35 "})
    EXPECT_NE(images.find(size), std::string::npos) << size << "\n" << images;
  EXPECT_EQ(images.find(" 46    36 "), std::string::npos) << images;

  // Another question's picture is not this question's, by its bare name or otherwise.
  const fs::path other = question("pic-2",
                                  "\\begin{question}\n别题\\includegraphics{only-there.png}\n"
                                  "\\end{question}\n");
  ASSERT_EQ(picture(assets / "only-there.png", "47x37"), 0);
  auto refused = compile({{"pic-2", 5, other}}, plan_for({{"pic-2", 5, 0}}, ExamVariant::Student));
  ASSERT_FALSE(refused);
  EXPECT_NE(error_text(refused).find("Package kovrin Error: 图片 only-there.png "
                                     "不存在或不在题库内，拒绝读取"),
            std::string::npos)
      << error_text(refused);
}

// Relative paths, as a command-line caller hands them, against another current folder.
TEST_F(XelatexCompile, RelativePathsCompileFromAnotherFolder) {
  const fs::path q = question("q-1", "\\begin{question}\n相对路径的题\n\\end{question}\n");
  const ExamPlan plan = plan_for({{"q-1", 5, 0}}, ExamVariant::Student);
  const std::string source =
      write_exam_source(plan, exam_preamble_tex({"-4", std::nullopt, false, false}),
                        "2026-01-01T00:00:00Z", "standard");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  const fs::path root = "lib#1", build = root / ".index" / "build" / "exam-1";
  const fs::path templates = fs::relative(template_dir_);
  auto tex = expand_exam_tex(source, 1, {{"q-1", 5, root / "questions" / "q-1" / "source.kvq"}},
                             plan.variant, root);
  std::expected<void, AppError> ok;
  if (!tex) ok = std::unexpected(tex.error());
  if (auto macros = prepare_xelatex_macros(build, templates); ok && !macros)
    ok = std::unexpected(macros.error());
  if (ok) {
    testing::write_file(build / "exam.tex", *tex);
    ok = run_xelatex(search_executable({"xelatex"}, {wrapper_dir_}), build / "exam.tex", root,
                     build, templates, texinputs_env(build, templates, root), build / "exam.log");
  }
  fs::current_path(cwd);
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_NE(tool_output("pdftotext", {(build_ / "exam.pdf").string(), "-"}).find("相对路径的题"),
            std::string::npos);
}

}  // namespace
}  // namespace kovrin::app
