/*
 * Checks how a handout plan becomes a Typst main source with a list of question sources, and how a
 * stored plan becomes a PDF, with LaTeX taking over when the Typst attempt fails. Tests that need
 * questions write them with add(), then call index(), since document() opens the library's index
 * to find them. Tests of the source text work in memory through document(); tests of the whole
 * build first save a record with store() and then build by its id. The fixed time kNow shows up as
 * the stamp 20251206T054640Z in the names of PDFs and logs, so those names can be compared
 * exactly.
 */
#include "app/handout/handout_build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/db/testing/held_database.hpp"
#include "app/exam/testing/exam_fixtures.hpp"
#include "app/handout/handout_store.hpp"
#include "app/handout/testing/handout_library.hpp"
#include "render/testing/tools.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace {

using exam_testing::error_text;

namespace fs = std::filesystem;
using handout_testing::handout_plan;
using handout_testing::handout_question;
using handout_testing::kNow;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds to the shared library fixture the two ways a plan is used here: assembled directly, or
// saved as a record for a later build.
class HandoutBuildTest : public handout_testing::HandoutLibraryTest {
 protected:
  // The application's exam-zh resource folder: an empty "default" folder is enough for Typst.
  fs::path resources() const {
    // create_directories accepts a folder that already exists, so a test may call this for several
    // builds.
    fs::create_directories(dir.path() / "res" / "default");
    return dir.path() / "res";
  }

  // Returns the main source and the questions it includes by id. The index is opened anew on each
  // call, so the questions must be indexed beforehand.
  std::expected<std::pair<std::string, std::vector<render::TypstQuestion>>, AppError> document(
      const HandoutPlan& p) {
    auto idx = open_library_index(root());
    EXPECT_TRUE(idx);
    return handout_typst_document(p, *idx, root(), services);
  }

  // Takes the plan by value, so the caller's copy keeps its own document_id. With the default id,
  // a second call in one test saves under h-1 again. The final 1 is the save time, which no test
  // here looks at.
  std::string store(HandoutPlan p, std::string id = "h-1") {
    p.document_id = id;
    EXPECT_TRUE(save_handout_record(root(), id, std::move(p), 1));
    return id;
  }
};

std::vector<std::string> ids_of(const std::vector<render::TypstQuestion>& qs) {
  std::vector<std::string> out;
  for (const auto& q : qs) out.push_back(q.id);
  return out;
}

// The labels (the texts after "#strong[#") of a main source, in order.
std::vector<std::string> labels_of(const std::string& main) {
  std::vector<std::string> out;
  const std::string open = "#strong[#\"";
  // The search resumes one byte past the last match, so each label is found once and the loop ends
  // at npos.
  for (std::size_t at = main.find(open); at != std::string::npos; at = main.find(open, at + 1)) {
    const std::size_t from = at + open.size();
    // The label runs up to the next double quote: #strong[#"例题 1"] gives 例题 1. A label holding an
    // escaped quote would be cut there, but the expected labels have none.
    out.push_back(main.substr(from, main.find('"', from) - from));
  }
  return out;
}

TEST_F(HandoutBuildTest, LabelsAndSourceIdsFollowTheBlocks) {
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"}) add(id, handout_question(id));
  index();
  const auto doc =
      document(handout_plan({HandoutExample{"a", {"b", "c"}}, HandoutExample{"d", {}},
                             HandoutPractice{{"e", "f"}}, HandoutPractice{{"g", "h"}}}));
  ASSERT_TRUE(doc) << error_text(doc);
  // Examples and practice questions are counted separately, and a variation carries its example's
  // number. The practice count runs on across blocks, so the second practice block starts at 练习 3.
  EXPECT_EQ(labels_of(doc->first),
            (std::vector<std::string>{"例题 1", "变式 1.1", "变式 1.2", "例题 2", "练习 1",
                                      "练习 2", "练习 3", "练习 4"}));
  // The number in a source id is the question's position in the whole handout, whatever its kind:
  // the variation b is second and becomes hq2-b, the first practice question is fifth and becomes
  // hq5-e.
  EXPECT_EQ(ids_of(doc->second), (std::vector<std::string>{"hq1-a", "hq2-b", "hq3-c", "hq4-d",
                                                           "hq5-e", "hq6-f", "hq7-g", "hq8-h"}));
  // Each include follows its label, in the same order.
  std::size_t at = 0;
  for (const auto& q : doc->second) {
    const std::string include = render::question_include_directive(q.id).value();
    // Searching from the previous hit checks the order too: an include placed before its
    // predecessor would not be found. The ids differ, so starting at the previous hit itself
    // cannot match it again.
    const std::size_t found = doc->first.find(include, at);
    ASSERT_NE(found, std::string::npos) << q.id;
    at = found;
  }
  // Assets are taken from the question's own folder in the library, not from the build folder.
  EXPECT_EQ(doc->second[0].assets_dir, root() / "ch1" / "a" / "assets");
}

TEST_F(HandoutBuildTest, AnswerDisplays) {
  add("q-1", handout_question("q-1"));
  add("q-2", handout_question("q-2"));
  index();
  // One example and one practice question, so both kinds of label appear again in the appendix.
  const std::vector<HandoutBlock> blocks = {HandoutExample{"q-1", {}}, HandoutPractice{{"q-2"}}};

  const auto hidden = document(handout_plan(blocks, AnswerDisplay::Hidden));
  ASSERT_TRUE(hidden) << error_text(hidden);
  // Hidden answers leave one source per question, with neither the solution text nor the appendix
  // heading.
  EXPECT_EQ(ids_of(hidden->second), (std::vector<std::string>{"hq1-q-1", "hq2-q-2"}));
  EXPECT_THAT(hidden->second[0].typst, Not(HasSubstr("参考解答")));
  EXPECT_THAT(hidden->first, Not(HasSubstr("参考答案与解析")));

  const auto inline_ = document(handout_plan(blocks, AnswerDisplay::Inline));
  ASSERT_TRUE(inline_) << error_text(inline_);
  EXPECT_EQ(ids_of(inline_->second), (std::vector<std::string>{"hq1-q-1", "hq2-q-2"}));
  // An inline answer is part of the question's own source, in an indented block after the
  // question, so the list of ids is the same as for hidden answers.
  EXPECT_THAT(inline_->second[0].typst, HasSubstr("\n#block(inset: (left: 1em))[\n"));
  EXPECT_THAT(inline_->second[0].typst, HasSubstr("参考解答"));
  EXPECT_THAT(inline_->first, Not(HasSubstr("参考答案与解析")));

  const auto appendix = document(handout_plan(blocks, AnswerDisplay::Appendix));
  ASSERT_TRUE(appendix) << error_text(appendix);
  // For the appendix each answer is a source of its own, listed right after its question with the
  // same number: hq2-q-2 is followed by ha2-q-2. The main source still includes the answers only
  // at the end.
  EXPECT_EQ(ids_of(appendix->second),
            (std::vector<std::string>{"hq1-q-1", "ha1-q-1", "hq2-q-2", "ha2-q-2"}));
  EXPECT_THAT(appendix->second[0].typst, Not(HasSubstr("参考解答")));
  EXPECT_THAT(appendix->second[1].typst, HasSubstr("参考解答"));
  // The plan has no page break block, so the first #pagebreak() is the one that opens the
  // appendix.
  const std::string tail = appendix->first.substr(appendix->first.find("#pagebreak()"));
  // The appendix repeats each question's label above its answer, so a reader can match the two.
  EXPECT_EQ(tail,
            "#pagebreak()\n#heading(level: 1)[参考答案与解析]\n"
            "#v(0.6em)\n#strong[#\"例题 1\"]\n" +
                render::question_include_directive("ha1-q-1").value() +
                "\n#v(0.6em)\n#strong[#\"练习 1\"]\n" +
                render::question_include_directive("ha2-q-2").value() + "\n");
}

TEST_F(HandoutBuildTest, TextBlocksAreInsertedAsPlainText) {
  // There are no questions here, but document() still needs an index to open.
  index();
  // Three covers: no subtitle, an empty one and a single space. The first two print no subtitle
  // line, while the space is kept and printed. Heading levels are held to 1 through 3, so 0
  // becomes 1 and 7 becomes 3.
  HandoutPlan p = handout_plan({HandoutCover{}, HandoutCover{""}, HandoutCover{" "},
                                HandoutHeading{"A\r\nB\nC", 2}, HandoutHeading{"零", 0},
                                HandoutHeading{"七", 7},
                                HandoutKnowledgeSummary{"要点\n*不是粗体*"}, HandoutPageBreak{}});
  // Texts go into Typst string literals, so the quote and the backslash must be escaped, while #
  // has no meaning inside a string and stays as it is.
  p.title = "a\"b\\c #x";
  const auto doc = document(p);
  ASSERT_TRUE(doc) << error_text(doc);
  // The closing bracket is left out so that the third cover can add its subtitle line before it.
  const std::string cover =
      "#align(center)[\n  #text(size: 22pt, weight: \"bold\")[#\"a\\\"b\\\\c #x\"]\n"
      "  #v(0.4em)\n  #text(size: 13pt)[#\"数学\"]\n";
  // Cutting at the first #align skips the page setup, which is checked on its own below. Line
  // breaks in a heading become single spaces, with \r\n counting as one break, whereas a summary
  // keeps its break as an escaped \n.
  EXPECT_EQ(doc->first.substr(doc->first.find("#align")),
            cover + "]\n" + cover + "]\n" + cover + "  #text(size: 12pt)[#\" \"]\n]\n" +
                "#heading(level: 2)[#\"A B C\"]\n#heading(level: 1)[#\"零\"]\n"
                "#heading(level: 3)[#\"七\"]\n#par[#text(size: 10pt)[#\"要点\\n*不是粗体*\"]]\n"
                "#pagebreak()\n");
  // The latin-in-cjk coverage keeps characters that are better drawn by a CJK font, such as curly
  // quotes, away from the Latin serif listed first. Changing the font order or the coverage
  // changes which face the quotes take.
  EXPECT_TRUE(doc->first.starts_with(
      "#set page(paper: \"a4\", margin: (x: 2cm, y: 2.2cm), numbering: (n, total) => \"讲义第 \" "
      "+ str(n) + \" 页（共 \" + str(total) + \" 页）\")\n#set text(lang: \"zh\", size: 12pt, "
      "font: ((name: \"Libertinus Serif\", covers: \"latin-in-cjk\"), \"Noto Serif CJK SC\", "
      "\"Noto Sans CJK SC\"))\n#set par(justify: true)\n"));
}

TEST_F(HandoutBuildTest, SourceAndDifficultyLine) {
  const std::string both = "%% source: 2024 北京卷\n%% difficulty: 0.6\n";
  // Each case gives the question's metadata, the two display switches and the expected line;
  // nullopt means that no line is printed at all, which differs from an empty one.
  const struct {
    std::string meta;
    bool source, difficulty;
    std::optional<std::string> line;
  } cases[] = {
      {both, true, true, "来源：2024 北京卷；难度：0.6"}, {both, false, true, "难度：0.6"},
      {both, true, false, "来源：2024 北京卷"},           {both, false, false, std::nullopt},
      {"%% source: \"\"\n", true, true, std::nullopt},    {"", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // A source written as an empty quoted string counts as absent, the same as a question with no
    // metadata, even with both switches on.
    EXPECT_EQ(handout_meta_line(handout_question("q", c.meta), c.source, c.difficulty), c.line)
        << c.meta;
  }
  add("q-1", handout_question("q-1", both));
  index();
  HandoutPlan p = handout_plan({HandoutExample{"q-1", {}}});
  // Only the source is switched on, so the difficulty stored in the same question must not appear
  // in the line.
  p.show_source = true;
  const auto doc = document(p);
  ASSERT_TRUE(doc) << error_text(doc);
  // The line comes directly after the label and before the question's include.
  EXPECT_THAT(doc->first,
              HasSubstr("#strong[#\"例题 1\"]\n#text(size: 9pt)[#\"来源：2024 北京卷\"]\n"));
}

TEST_F(HandoutBuildTest, QuestionFailures) {
  // Only a metadata block and blanks: the question is in the index but has no content to print.
  add("empty", "%%KOVRIN-META v=0.1\n%% id: empty\n%%END-META\n  \n");
  add("unsafe", handout_question("unsafe", "", "见 \\input{secret}"));
  add("bom", "\xEF\xBB\xBF" + handout_question("bom"));
  // This id is accepted for a question, but the prefix hq1- makes the source id 66 characters
  // long, and that longer id is refused.
  add(std::string(62, 'l'), handout_question(std::string(62, 'l')));
  index();
  // Gives the text of the error, or "ok" when the document is assembled, so every case is a single
  // comparison.
  const auto first_error = [&](std::vector<HandoutBlock> blocks) {
    const auto doc = document(handout_plan(std::move(blocks)));
    return doc ? std::string("ok") : error_text(doc);
  };
  EXPECT_EQ(first_error({HandoutExample{"missing", {}}}),
            "[E_CMD_MISSING_QID] qid missing 在题库中不存在");
  EXPECT_EQ(first_error({HandoutExample{"empty", {}}}), "[E_CMD_PARSE] 题目 empty 没有题目内容");
  EXPECT_EQ(first_error({HandoutExample{"unsafe", {}}}),
            "E-RENDER-UNSAFE-TEX: 题目 unsafe 的源码 含文件读写原语 \\input，出于安全拒绝装配。"
            "题目内容只应包含排版内容，不应读写外部文件；请移除该原语或改用受管资源。");
  // A byte order mark before the metadata block does not stop the question from being read.
  EXPECT_EQ(first_error({HandoutExample{"bom", {}}}), "ok");
  const std::string err = first_error({HandoutExample{std::string(62, 'l'), {}}});
  EXPECT_TRUE(err.starts_with("[E_CMD_RENDER] 题目 " + std::string(62, 'l') + " source 非法: "))
      << err;
}

// A question file that became a link to a database this process has open after it was
// indexed: the handout refuses it unread, and the database keeps its locks.
TEST_F(HandoutBuildTest, AQuestionFileThatIsALinkToADatabaseIsNeverRead) {
  add("q-1", handout_question("q-1"));
  index();
  // The question is indexed while its file is still ordinary; the database is opened afterwards,
  // so only the later read in document() can meet the link.
  test_support::HeldDatabase db(root() / ".index" / "held.db");
  const fs::path file = root() / "ch1" / "q-1" / "source.kvq";
  // create_symlink fails when the name is taken, so the file has to go first.
  fs::remove(file);
  fs::create_symlink(db.path(), file);
  const auto doc = document(handout_plan({HandoutExample{"q-1", {}}}));
  ASSERT_FALSE(doc);
  EXPECT_THAT(error_text(doc), HasSubstr("失败: 拒绝打开"));
  // With POSIX record locks, closing any descriptor of a file drops the locks the process holds on
  // it, so even opening and closing the link would do harm. Another process has to look, because a
  // process does not conflict with its own locks.
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

// A build whose compile and LaTeX road are the test's own.
struct Recorder {
  // The build folder of each LaTeX call, so one comparison checks both the number of calls and the
  // folder.
  std::vector<std::string> latex_calls;
};

TEST_F(HandoutBuildTest, FailedTypstAttemptIsReportedAndGoesToTheLatexBuild) {
  add("q-1", handout_question("q-1"));
  index();
  // The question "gone" is never added. Saving the record does not check it, so the gap is first
  // met when the build assembles the document.
  const std::string id =
      store(handout_plan({HandoutExample{"q-1", {}}, HandoutPractice{{"gone"}}}));
  Recorder rec;
  services.latex_build =
      [&](const HandoutLatexRequest& r) -> std::expected<HandoutLatexOutput, AppError> {
    rec.latex_calls.push_back(r.build_dir.string());
    return std::unexpected(legacy_error("E-CMD-MISSING-QID", "qid gone 在题库中不存在"));
  };
  // The compile function would succeed if called, so a missing PDF below shows that the attempt
  // failed while the source was being assembled.
  const auto built = build_handout_pdf(
      root(), resources(), std::nullopt, id, kNow, services,
      [](auto, auto, const fs::path&) { return std::expected<std::string, std::string>("%PDF"); });
  ASSERT_FALSE(built);
  EXPECT_EQ(error_text(built), "[E_CMD_MISSING_QID] qid gone 在题库中不存在");
  const fs::path build = handout_build_dir(root(), id);
  EXPECT_EQ(rec.latex_calls, std::vector<std::string>{build.string()});
  // The log's name carries the build time without separators, while its first line has the same
  // time in full: 2025-12-06T05:46:40Z becomes 20251206T054640Z.
  EXPECT_EQ(read_file(build / "typst-error-20251206T054640Z.log"),
            "[typst fallback] 2025-12-06T05:46:40Z\nexam: h-1\nengine: typst -> xelatex\n"
            "reason:\n[E_CMD_MISSING_QID] qid gone 在题库中不存在\n");
  EXPECT_FALSE(fs::exists(build / "handout-20251206T054640Z.pdf"));

  // The real LaTeX road prepares both macro packages, then meets the missing question too.
  fs::remove_all(build);
  const fs::path source = KOVRIN_SOURCE_DIR;
  const auto latex = build_handout_pdf(
      root(), source / "resources/exam-zh", source / "resources/handout", id, kNow,
      handout_render_services(),
      [](auto, auto, const fs::path&) { return std::expected<std::string, std::string>("%PDF"); });
  ASSERT_FALSE(latex);
  EXPECT_EQ(error_text(latex), "[E_CMD_MISSING_QID] qid gone 在题库中不存在");
  // The build folder was emptied before this second build, so the macro packages found here were
  // put there by it.
  EXPECT_TRUE(fs::is_regular_file(build / "kovrin-macros.sty"));
  EXPECT_TRUE(fs::is_regular_file(build / "kovrin-handout-macros.sty"));
  // The missing question ends the LaTeX build before its source is written.
  EXPECT_FALSE(fs::exists(build / "handout-20251206T054640Z.tex"));
}

TEST_F(HandoutBuildTest, PdfThatCannotBeWrittenGoesToTheLatexBuild) {
  add("q-1", handout_question("q-1"));
  index();
  const std::string id = store(handout_plan({HandoutExample{"q-1", {}}}));
  const fs::path build = handout_build_dir(root(), id);
  fs::create_directories(build / "handout-20251206T054640Z.pdf");  // a folder in the PDF's place
  services.latex_build =
      [&](const HandoutLatexRequest& r) -> std::expected<HandoutLatexOutput, AppError> {
    // Names unlike those of the Typst build, so the result shows which of the two builds it came
    // from.
    return HandoutLatexOutput{
        (r.build_dir / "handout-x.pdf").string(), (r.build_dir / "handout-x.tex").string(), {}};
  };
  const auto built = build_handout_pdf(
      root(), resources(), std::nullopt, id, kNow, services,
      [](auto, auto, const fs::path&) { return std::expected<std::string, std::string>("%PDF"); });
  ASSERT_TRUE(built) << error_text(built);
  EXPECT_EQ(built->pdf_path, (build / "handout-x.pdf").string());
  EXPECT_EQ(built->tex_path, (build / "handout-x.tex").string());
  // Only the start of the reason is compared, because the rest depends on the path and the
  // system's message. The Typst failure is logged even though the build as a whole succeeds.
  EXPECT_THAT(read_file(build / "typst-error-20251206T054640Z.log"),
              HasSubstr("reason:\n[E_CMD_IO] 写 Typst 讲义 PDF "));
}

TEST_F(HandoutBuildTest, SetUpFailuresEndTheBuild) {
  // The id is checked first: the capital B is refused although no index or record exists yet.
  EXPECT_EQ(
      error_text(build_handout_pdf(root(), std::nullopt, std::nullopt, "Bad", kNow, services)),
      R"([E_CMD_PARSE] document_id "Bad" 非法，允许 [a-z0-9-] 长度 1..=64)");
  // A well-formed id without a record fails on reading it.
  EXPECT_TRUE(
      error_text(build_handout_pdf(root(), std::nullopt, std::nullopt, "none", kNow, services))
          .starts_with("[E_CMD_IO] 读取讲义记录 "));
  index();
  const std::string id = store(handout_plan({HandoutCover{}}));
  // A build already holding the folder's lock.
  const fs::path build = handout_build_dir(root(), id);
  // The lock is a file inside the build folder, so the folder must exist before it can be taken.
  fs::create_directories(build);
  auto held = services.lock_build_dir(build);
  ASSERT_TRUE(held) << error_text(held);
  // The lock is held by this same process, and a second build still counts as a conflict: the
  // holder is the pid written in the lock file, and it is alive.
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(read_file(build / ".render.lock"), "version=2\npid=" + pid + "\n");
  EXPECT_EQ(error_text(build_handout_pdf(root(), std::nullopt, std::nullopt, id, kNow, services)),
            "[E_CMD_CONFLICT] build dir " + build.string() + " 已被另一渲染占用(锁文件 " +
                (build / ".render.lock").string() + ", pid=" + pid + ", alive)");
  // Releases the lock; otherwise the next build would stop at the conflict and never look for a
  // template.
  held->reset();
  // No template folder anywhere.
  ::unsetenv("KOVRIN_EXAM_ZH");
  // The message lists the places searched, in order: the library's own folder, then the resource
  // folder. The unset variable adds no entry.
  EXPECT_EQ(error_text(build_handout_pdf(root(), root() / "res", std::nullopt, id, kNow, services)),
            "[E_CMD_NO_TEMPLATE] 找不到 exam-zh 模板 'default',已查找:\n  - " +
                (root() / ".templates/exam-zh/default").string() + "\n  - " +
                (root() / "res/default").string());
}

TEST_F(HandoutBuildTest, TemplateLookupOrder) {
  const fs::path own = root() / ".templates/exam-zh/default";
  const fs::path res = root() / "res";
  fs::create_directories(own);
  fs::create_directories(res / "default");
  ::unsetenv("KOVRIN_EXAM_ZH");
  // The library's folder counts only with its class file.
  EXPECT_EQ(services.find_template(root(), res).value(), res / "default");
  // The file only has to be there for the lookup, so any content will do.
  write_file(own / "exam-zh.cls", "%");
  EXPECT_EQ(services.find_template(root(), res).value(), own);
  fs::remove(own / "exam-zh.cls");
  // With the library's class file gone and no resource folder given, only the variable is left.
  // Its folder needs no class file here. It is unset again at the end so that later tests in the
  // process do not see it.
  fs::create_directories(root() / "env/default");
  ::setenv("KOVRIN_EXAM_ZH", (root() / "env").c_str(), 1);
  EXPECT_EQ(services.find_template(root(), std::nullopt).value(), root() / "env/default");
  ::unsetenv("KOVRIN_EXAM_ZH");
}

// The real engine: a fixture handout compiles and its PDF holds its questions.
TEST_F(HandoutBuildTest, TypstBuildCompilesWithTheWorker) {
  add("q-1", handout_question("q-1", "", "函数 $f(x)=x^2$ 的最小值是多少？"));
  add("q-2", handout_question("q-2", "", "求方程 $x+1=3$ 的解。"));
  add("q-3", handout_question("q-3", "", "判断 $2>1$ 是否成立。"));
  index();
  HandoutPlan p =
      handout_plan({HandoutCover{"第一讲"}, HandoutHeading{"一、函数", 1},
                    HandoutKnowledgeSummary{"二次函数的最值"}, HandoutExample{"q-1", {"q-2"}},
                    HandoutPageBreak{}, HandoutPractice{{"q-3"}}},
                   AnswerDisplay::Appendix);
  const std::string id = store(p);
  // No compile function is passed, unlike in the tests above, so the services' own Typst compile
  // runs.
  const auto built = build_handout_pdf(root(), resources(), std::nullopt, id, kNow, services);
  ASSERT_TRUE(built) << error_text(built);
  EXPECT_EQ(built->pdf_path,
            (handout_build_dir(root(), id) / "handout-20251206T054640Z.pdf").string());
  EXPECT_EQ(built->pdf_path.find('\\'), std::string::npos);
  // An empty tex_path shows that the PDF came from Typst and not from the LaTeX build.
  EXPECT_EQ(built->tex_path, "");
  EXPECT_TRUE(built->warnings.empty());
  // The path is quoted for the shell, and the final dash sends the text to standard output.
  const std::string text =
      render::testing::command_output("pdftotext -layout '" + built->pdf_path + "' -");
  // pdftotext does not map every CJK glyph back (变 comes out empty), so "式 1.1" stands for
  // the variation's label.
  for (const char* want :
       {"函数", "第一讲", "一、函数", "二次函数的最值", "例题 1", "式 1.1", "练习 1",
        "最小值是多少", "的解", "是否成立", "参考答案与解析", "解 q-1", "解 q-3", "讲义第 1 页"}) {
    EXPECT_THAT(text, HasSubstr(want)) << text;
  }
  // The duration differs from run to run, so it is matched as digits only. An unused texPath is
  // still written, as an empty string.
  EXPECT_THAT(serialize_handout_render_result(*built),
              ::testing::MatchesRegex(
                  R"(\{"pdfPath":".*","texPath":"","warnings":\[\],"durationMs":[0-9]+\})"));
}

// Curly quotes of a handout, in its own texts and in its questions, take the CJK face; Latin
// letters stay in the Latin serif.
TEST_F(HandoutBuildTest, QuotationMarksTakeTheChineseFace) {
  add("q-1", handout_question("q-1", "", "下列说法中，“正确”的是 abc"));
  index();
  HandoutPlan p =
      handout_plan({HandoutHeading{"一、“函数”", 1}, HandoutKnowledgeSummary{"读‘天下兴亡’一句"},
                    HandoutExample{"q-1", {}}},
                   AnswerDisplay::Hidden);
  const std::string id = store(p);
  const auto built = build_handout_pdf(root(), resources(), std::nullopt, id, kNow, services);
  ASSERT_TRUE(built) << error_text(built);
  const auto runs = render::testing::text_runs(built->pdf_path);
  const std::vector<std::string> quoted = render::testing::quotation_mark_families(runs);
  // Two marks in the heading, two in the summary and two in the question make six; a smaller count
  // would mean that some marks were never examined.
  EXPECT_EQ(quoted.size(), 6u);
  for (const std::string& family : quoted) EXPECT_THAT(family, HasSubstr("CJK"));
  bool latin_in_serif = false;
  // The flag stays false when no run holds abc, so text lost from the PDF fails the test as well.
  // The family is searched for the name, since embedded fonts often carry a subset prefix.
  for (const auto& run : runs) {
    if (run.text.find("abc") != std::string::npos)
      latin_in_serif = run.family.find("LibertinusSerif") != std::string::npos;
  }
  EXPECT_TRUE(latin_in_serif);
}

TEST_F(HandoutBuildTest, InlineAndHiddenAnswersCompile) {
  add("q-1",
      handout_question("q-1", "%% source: 2024 北京卷\n", "函数 $f(x)=x^2$ 的最小值是多少？"));
  index();
  // Both rounds use the id h-1 and the same time, so the second PDF takes the name of the first;
  // the check for a missing answer then also shows that the old one was replaced.
  for (const AnswerDisplay display : {AnswerDisplay::Inline, AnswerDisplay::Hidden}) {
    HandoutPlan p = handout_plan({HandoutExample{"q-1", {}}}, display);
    p.show_source = true;
    const std::string id = store(p);
    const auto built = build_handout_pdf(root(), resources(), std::nullopt, id, kNow, services);
    ASSERT_TRUE(built) << error_text(built);
    const std::string text =
        render::testing::command_output("pdftotext -layout '" + built->pdf_path + "' -");
    EXPECT_THAT(text, HasSubstr("最小值是多少"));
    EXPECT_THAT(text, HasSubstr("来源：2024 北京卷"));
    EXPECT_THAT(text, Not(HasSubstr("参考答案与解析")));
    // The prefix 答： is part of what is searched for, so the check looks for a printed answer and
    // not just for the question's id.
    if (display == AnswerDisplay::Inline) {
      EXPECT_THAT(text, HasSubstr("答：解 q-1")) << text;
    } else {
      EXPECT_THAT(text, Not(HasSubstr("答：解 q-1"))) << text;
    }
  }
}

}  // namespace
}  // namespace kovrin::app
