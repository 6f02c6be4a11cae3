// Whole-exam renders and edited sources compiled with the real TeX tools and the built-in
// Typst engine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/exam/testing/exam_fixtures.hpp"
#include "app/exam_render/exam_pipeline.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace {

using exam_testing::error_text;
namespace fs = std::filesystem;
using render_testing::RenderLibrary;
using render_testing::tool_output;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class ExamRender : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_question("q-1", "甲题：计算 $1+1$ 的值。");
    lib_.add_question("q-2", "乙题：写出勾股定理。");
    lib_.add_exam("exam-1", {{"一、计算题", {{"q-1", 5}, {"q-2", 7}}}});
  }
  std::expected<ExamRenderResult, AppError> render(const RenderOpts& opts, RenderEngine engine,
                                                   std::uint64_t now = 1700000000) {
    return render_exam_to_pdf(lib_.root(), resources_, "exam-1", opts, now, plugins_, engine);
  }
  void expect_pdf_holds_questions(const std::string& pdf) {
    EXPECT_EQ(tool_output("qpdf", {"--check", pdf}).find("<exit"), std::string::npos);
    const std::string text = tool_output("pdftotext", {pdf, "-"});
    EXPECT_NE(text.find("甲题"), std::string::npos) << text;
    EXPECT_NE(text.find("乙题"), std::string::npos) << text;
  }
  testing::TempDir dir_;
  RenderLibrary lib_{dir_.path() / "lib"};
  std::optional<fs::path> resources_ = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh";
  PassThroughPlugins plugins_;
};

TEST_F(ExamRender, XelatexLeavesOnlyThePdfUnlessAskedToKeep) {
  auto r = render({}, RenderEngine::xelatex);
  ASSERT_TRUE(r) << error_text(r);
  const fs::path build = lib_.root() / ".index/build/exam-1";
  const std::string stamp = format_compact_utc(1700000000);
  EXPECT_EQ(r->pdf_path, (build / ("exam-" + stamp + ".pdf")).string());
  EXPECT_EQ(names_in(build),
            (std::set<std::string>{".render.lock", "kovrin-macros.sty", "exam-" + stamp + ".pdf"}));
  EXPECT_FALSE(r->tex_path || r->tex_source || r->build_log_path);
  EXPECT_EQ(r->estimated_duration_ms, 120000u);
  expect_pdf_holds_questions(r->pdf_path);

  RenderOpts keep;
  keep.keep_intermediates = true;
  auto k = render(keep, RenderEngine::xelatex, 1700000100);
  ASSERT_TRUE(k) << error_text(k);
  const std::string s2 = format_compact_utc(1700000100);
  EXPECT_EQ(k->tex_path, (build / ("exam-" + s2 + ".tex")).string());
  EXPECT_EQ(k->build_log_path, (build / ("exam-" + s2 + ".log")).string());
  ASSERT_TRUE(k->tex_source);
  EXPECT_EQ(testing::read_file(*k->tex_path), *k->tex_source);
  for (const char* ext : {".tex", ".log", ".aux", ".pdf"})
    EXPECT_TRUE(fs::exists(build / ("exam-" + s2 + ext))) << ext;
  EXPECT_TRUE(fs::exists(build / ("exam-" + stamp + ".pdf")));  // older PDFs stay
}

TEST_F(ExamRender, TypstPathRendersWithoutTexFiles) {
  auto r = render({}, RenderEngine::typst);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_FALSE(r->tex_source);
  // Typst served it: no fallback log, no XeLaTeX macro copy in the build folder.
  for (const auto& n : names_in(lib_.root() / ".index/build/exam-1")) {
    EXPECT_FALSE(n.starts_with("typst-error-")) << n;
    EXPECT_NE(n, "kovrin-macros.sty");
  }
  expect_pdf_holds_questions(r->pdf_path);
}

// The reply says which road typeset the paper and, for XeLaTeX, why: the setting, a paper
// Typst declines, or a question Typst cannot translate (a command outside its table).
TEST_F(ExamRender, TheReplyNamesTheRoadAndWhy) {
  lib_.add_question("q-mid", "丙题：集合 $\\{x \\mid x>1\\}$ 的元素。");
  struct Case {
    const char* name;
    RenderEngine engine;
    const char* title_preset;  // the plan's stored layout; nullptr: none
    bool with_mid;
    const char* road;
    const char* reason;  // nullptr: none
    const char* detail;  // a part of the detail; nullptr: none
  };
  const Case cases[] = {
      {"typst", RenderEngine::typst, nullptr, false, "typst", nullptr, nullptr},
      {"setting", RenderEngine::xelatex, nullptr, false, "xelatex", "setting", nullptr},
      {"bypass", RenderEngine::typst, "compact", false, "xelatex", "bypass", "titlePreset=compact"},
      {"failed", RenderEngine::typst, nullptr, true, "xelatex", "typstFailed",
       "不支持的正文宏：mid"},
  };
  std::uint64_t now = 1700000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, int>> items{{"q-1", 5}};
    if (c.with_mid) items.emplace_back("q-mid", 5);
    auto plan = lib_.plan("exam-1", {{"一、计算题", items}});
    if (c.title_preset) plan.layout = ExamLayoutWire{"a4", c.title_preset, false};
    lib_.add_exam_record("exam-1", plan);
    auto r = render({}, c.engine, now += 10);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->engine, c.road);
    EXPECT_EQ(r->engine_reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
    if (c.detail) {
      ASSERT_TRUE(r->engine_detail);
      EXPECT_NE(r->engine_detail->find(c.detail), std::string::npos) << *r->engine_detail;
      EXPECT_FALSE(r->engine_detail->starts_with("[")) << "the detail carries no error code";
    } else {
      EXPECT_FALSE(r->engine_detail) << *r->engine_detail;
    }
  }
}

// A compile that stops inside a question says which, and which picture it refused there, for
// the sentence the teacher reads; the whole summary stays the detail and goes to the log.
TEST_F(ExamRender, AFailedCompileNamesTheQuestionAndThePicture) {
  lib_.add_question("q-pic", "丙题：如图\\includegraphics[width=4cm]{三角形.png}");
  lib_.add_question("q-bad", "丁题：\\nosuchcommand 的值。");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> items;
    const char* title;
    std::string context;  // the error's context, compact
  } cases[] = {
      {"picture",
       {{"q-1", 5}, {"q-pic", 5}},
       "一、计算题",
       R"({"qid":"q-pic","number":2,"folder":"questions/q-pic","picture":"三角形.png"})"},
      {"command",
       {{"q-bad", 5}, {"q-1", 5}},
       "一、计算题",
       R"({"qid":"q-bad","number":1,"folder":"questions/q-bad","picture":null})"},
      // Outside every question: no question to name.
      {"title", {{"q-1", 5}}, "一、\\nosuchcommand", "null"},
  };
  std::uint64_t now = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib_.add_exam_record("exam-1", lib_.plan("exam-1", {{c.title, c.items}}));
    testing::LogCapture logs;
    auto r = render({}, RenderEngine::xelatex, now += 10);
    ASSERT_FALSE(r);
    const auto* command = std::get_if<AppError::Command>(&r.error().value);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->code, "E-CMD-RENDER");
    EXPECT_TRUE(command->detail.starts_with("xelatex 编译失败 (exit=Some(1)):")) << command->detail;
    EXPECT_EQ(json::to_text(command->context).value_or("?"), c.context);
    std::size_t logged = 0;
    for (const LogRecord& rec : logs.records())
      logged += rec.level == LogLevel::Warn && rec.target == "kovrin_local_lib::exam::render" &&
                rec.message.starts_with(
                    "整卷 XeLaTeX 编译失败（exam=exam-1）: [E_CMD_RENDER] "
                    "xelatex 编译失败") &&
                rec.message.find("--- log ---") != std::string::npos;
    EXPECT_EQ(logged, 1u);
  }
}

TEST_F(ExamRender, PlaceholdersAndPluginEditsReachTheSource) {
  lib_.add_exam("exam-1", {{"一、计算题", {{"q-1", 5}, {"q-9", 7}}}});
  struct Plugins final : PluginExports {
    std::expected<json::Value, AppError> call(std::string_view, const fs::path&,
                                              const json::Value& in) override {
      json::Value out = in;
      auto& g = out.find("groups")->as_array()[0];
      g.set("title", "一、计算 & 推理 $x$");
      g.find("items")->as_array()[0].set("score", 8);
      g.find("items")->as_array().push_back(
          json::Object{{"qid", "q-new"}, {"score", 1}, {"spacingAfterMm", 0}});
      return out;
    }
  } plugins;
  RenderOpts opts;
  opts.allow_missing = true;
  opts.keep_intermediates = true;
  // Typst declines a paper with a missing question; XeLaTeX renders placeholders.
  auto r = render_exam_to_pdf(lib_.root(), resources_, "exam-1", opts, 1700000200, plugins,
                              RenderEngine::typst);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->warnings,
            (std::vector<std::string>{"[W_MISSING_QID] qid q-9 不存在,已插占位",
                                      "[W_MISSING_QID] 插件新增的 qid q-new 不存在,已插占位"}));
  ASSERT_TRUE(r->tex_source);
  EXPECT_NE(r->tex_source->find("一、计算 \\& 推理 \\$x\\$"), std::string::npos);
  EXPECT_NE(r->tex_source->find("16"), std::string::npos);  // 8 + 7 + 1
  EXPECT_EQ(tool_output("qpdf", {"--check", r->pdf_path}).find("<exit"), std::string::npos);
}

// A plug-in that hands its input back as text (every plug-in answers in JSON text) leaves the
// paper as the teacher wrote it: the group title's own TeX markup is not escaped.
TEST_F(ExamRender, AHookReturningItsInputAsTextLeavesThePaperUnchanged) {
  lib_.add_exam("exam-1", {{"一、选择 \\textbf{粗体}", {{"q-1", 5}, {"q-2", 7}}}});
  struct Echo final : PluginExports {
    int calls = 0;
    std::expected<json::Value, AppError> call(std::string_view, const fs::path&,
                                              const json::Value& in) override {
      ++calls;
      auto text = json::to_text(in);
      if (!text) return std::unexpected(plain_io_error(text.error().message));
      auto back = json::parse(*text);
      if (!back) return std::unexpected(plain_io_error(back.error().text()));
      return std::move(*back);
    }
  } echo;
  RenderOpts opts;
  opts.keep_intermediates = true;
  auto r = render_exam_to_pdf(lib_.root(), resources_, "exam-1", opts, 1700000300, echo,
                              RenderEngine::xelatex);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(echo.calls, 1);
  ASSERT_TRUE(r->tex_source);
  EXPECT_NE(r->tex_source->find("一、选择 \\textbf{粗体}"), std::string::npos);
  EXPECT_EQ(r->tex_source->find("textbackslash"), std::string::npos);
  // On the page the markup is typesetting, not text.
  const std::string text = tool_output("pdftotext", {r->pdf_path, "-"});
  EXPECT_NE(text.find("粗体"), std::string::npos) << text;
  EXPECT_EQ(text.find("textbf"), std::string::npos) << text;
}

TEST_F(ExamRender, JobsOfOnePaperAreSerialisedOthersOverlap) {
  lib_.add_exam("exam-2", {{"一", {{"q-1", 5}}}});
  // The hook runs inside the job's render; it notes how many renders run at once. Until two
  // have, a render waits in it for another to come beside it, so that a loaded machine cannot
  // hide renders that overlap (renders kept one at a time meet the wait's time limit, once).
  struct Counting final : PluginExports {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> active;
    int most_same = 0, most_total = 0;
    bool gave_up = false;
    std::expected<json::Value, AppError> call(std::string_view, const fs::path&,
                                              const json::Value& in) override {
      const std::string exam = in.find("examId")->as_string();
      {
        std::unique_lock lock(mu);
        ++active[exam];
        most_same = std::max(most_same, active[exam]);
        int total = 0;
        for (const auto& [k, v] : active) total += v;
        most_total = std::max(most_total, total);
        cv.notify_all();
        if (!gave_up &&
            !cv.wait_for(lock, kovrin::testing::kStateWaitLimit, [&] { return most_total > 1; }))
          gave_up = true;
      }
      // A moment more in the render, for a second render of the same paper let in too early to
      // be counted beside it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::lock_guard lock(mu);
      --active[exam];
      return in;
    }
  } plugins;
  ExamPdfPreviewState state;
  auto job = [&](const char* exam) {
    auto r = exam_render_job(state, plugins, lib_.root(), exam, resources_, std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : fmt_app_error(r.error()));
  };
  std::thread a(job, "exam-1"), b(job, "exam-1"), c(job, "exam-2");
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(plugins.most_same, 1);
  EXPECT_EQ(plugins.most_total, 2);
  EXPECT_EQ(in_flight_render_count(), 0u);
}

TEST_F(ExamRender, AnswersOnlyDropsNoticeInstructionsAndSpacing) {
  auto plan = lib_.plan("exam-1", {{"一、计算题", {{"q-1", 5}, {"q-2", 7}}}});
  plan.notice = "考试须知甲";
  plan.groups[0].instruction = "本组说明乙";
  plan.groups[0].items[0].spacing_after_mm = 40;
  lib_.add_exam_record("exam-1", plan);
  RenderOpts opts;
  opts.keep_intermediates = true;
  auto student = render(opts, RenderEngine::xelatex, 1700000300);
  ASSERT_TRUE(student) << error_text(student);
  EXPECT_NE(student->tex_source->find("考试须知甲"), std::string::npos);
  EXPECT_NE(student->tex_source->find("本组说明乙"), std::string::npos);
  EXPECT_NE(student->tex_source->find("40mm"), std::string::npos);
  opts.variant_override = "answersOnly";
  auto answers = render(opts, RenderEngine::xelatex, 1700000400);
  ASSERT_TRUE(answers) << error_text(answers);
  EXPECT_EQ(answers->tex_source->find("考试须知甲"), std::string::npos);
  EXPECT_EQ(answers->tex_source->find("本组说明乙"), std::string::npos);
  EXPECT_EQ(answers->tex_source->find("40mm"), std::string::npos);
}

TEST(EditedSourceTex, TwoRunsLeaveOnlyTheSecondPair) {
  testing::TempDir dir;
  RenderLibrary lib(dir.path() / "lib");
  lib.add_question("q-1", "题");
  lib.add_exam("exam-1", {{"一", {{"q-1", 5}}}});
  const fs::path build = lib.root() / ".index/build/exam-1";
  testing::write_file(build / "advanced-notes.txt", "keep me");
  ExamPdfPreviewState state;
  const std::optional<fs::path> resources = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh";
  const std::string src =
      "\\documentclass{article}\n\\usepackage{fontspec}\n\\begin{document}\nHello "
      "edited\n\\end{document}\n";
  auto first = exam_render_from_source_job(state, lib.root(), "exam-1", src, resources);
  ASSERT_TRUE(first) << fmt_app_error(first.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto second = exam_render_from_source_job(state, lib.root(), "exam-1", src, resources);
  ASSERT_TRUE(second) << fmt_app_error(second.error());
  EXPECT_NE(first->pdf_path, second->pdf_path);
  std::set<std::string> advanced;
  for (const auto& n : names_in(build))
    if (n.starts_with("advanced-")) advanced.insert(n);
  EXPECT_EQ(advanced, (std::set<std::string>{
                          "advanced-notes.txt", fs::path(second->pdf_path).filename().string(),
                          fs::path(*second->build_log_path).filename().string()}));
  EXPECT_EQ(second->tex_source, src);
  EXPECT_FALSE(second->tex_path);
  EXPECT_TRUE(second->warnings.empty());
  auto served = read_pdf_preview(state, second->pdf_path);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, testing::read_file(second->pdf_path));
  EXPECT_TRUE(tool_output("pdftotext", {second->pdf_path, "-"}).find("Hello edited") !=
              std::string::npos);
  // A failing compile still tidies the older files and its own .tex, keeping its log to read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto broken = exam_render_from_source_job(
      state, lib.root(), "exam-1",
      "\\documentclass{article}\n\\begin{document}\n\\undefinedmacro\n\\end{document}\n",
      resources);
  ASSERT_FALSE(broken);
  advanced.clear();
  for (const auto& n : names_in(build))
    if (n.starts_with("advanced-")) advanced.insert(n);
  ASSERT_EQ(advanced.size(), 2u);
  EXPECT_TRUE(advanced.contains("advanced-notes.txt"));
  for (const auto& n : advanced) {
    if (n != "advanced-notes.txt") {
      EXPECT_TRUE(n.ends_with(".log")) << n;
    }
  }
  EXPECT_EQ(*read_pdf_preview(state, second->pdf_path), *served);  // the snapshot stays
}

}  // namespace
}  // namespace kovrin::app
