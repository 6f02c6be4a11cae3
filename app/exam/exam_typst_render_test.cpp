/*
 * Checks the Typst attempt from three sides: the bypass decision on plain in-memory inputs, the
 * fallback report through its log file, telemetry event and warning, and whole renders on a
 * temporary library. base_inputs supplies an exam that passes every bypass check, and the
 * TypstAttempt fixture extends it with a real question file and build folder. Tests then spoil one
 * thing at a time to reach the outcome they want.
 */
#include "app/exam/exam_typst_render.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/exam/exam_error.hpp"
#include "base/telemetry.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// The source path needn't exist: typst_bypass_reason only asks whether a path is set, never opens
// it.
TypstExamInputs base_inputs() {
  TypstExamInputs in;
  in.plan.name = "卷";
  in.plan.subject = "数学";
  in.resolved = {{"a", 5, fs::path("/x/a/source.kvq")}};
  in.layout.layout.zihao = "-4";
  return in;
}

TEST(TypstBypass, ChecksInOrder) {
  EXPECT_EQ(typst_bypass_reason(base_inputs()), std::nullopt);
  auto scenario = base_inputs();
  scenario.layout.scenario = ExamScenario::Workbook;
  // This exam now has two grounds for a bypass, so getting the scenario message proves that the
  // scenario is checked first.
  scenario.resolved[0].source_path.reset();
  EXPECT_EQ(typst_bypass_reason(scenario),
            "场景模板 scenario=workbook 本轮未支持 Typst 渲染（如 gaokao A3 双栏），旁路 XeLaTeX");
  auto missing = base_inputs();
  missing.resolved[0].source_path.reset();
  EXPECT_EQ(typst_bypass_reason(missing),
            "卷内存在缺题（allowMissing 占位仅 XeLaTeX 支持），旁路 XeLaTeX");
  // Of the three presets only "standard" may pass; a stored plan layout is not by itself a ground
  // for a bypass.
  for (std::string preset : {"standard", "compact", "minimal"}) {
    auto in = base_inputs();
    in.plan_layout = ExamLayoutWire{"a4", preset, false};
    EXPECT_EQ(typst_bypass_reason(in).has_value(), preset != "standard") << preset;
  }
  auto blank = base_inputs();
  // A preamble of nothing but white space counts as none.
  blank.layout.layout.raw_preamble = "  \n\t";
  EXPECT_EQ(typst_bypass_reason(blank), std::nullopt);
  blank.layout.layout.raw_preamble = "\\documentclass{exam-zh}";
  ASSERT_TRUE(typst_bypass_reason(blank));
  EXPECT_TRUE(typst_bypass_reason(blank)->starts_with("模板 rawPreamble 自定义 preamble"));
}

TEST(TypstFallback, WritesTheLogRecordsTheEventAndWarns) {
  testing::TempDir dir;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  // The sink is process-wide state, so the previous one is kept and put back below. It must go
  // back before this function returns, because the lambda refers to the local mutex and vector.
  auto previous = set_telemetry_sink([&](std::string_view name, const json::Value& props) {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), props.find("reason")->as_string());
  });
  testing::LogCapture logs;
  report_typst_fallback(dir.path(), "exam-1", 0, "[E_CMD_RENDER] Typst 编译失败: x");
  // Stamp 1 names a second log, one second later than the first. With stamp 0 again, the
  // truncating open would replace the text that is compared below.
  report_typst_fallback(dir.path(), "exam-1", 1, "no bracket");
  set_telemetry_sink(std::move(previous));
  EXPECT_EQ(testing::read_file(dir.path() / "typst-error-19700101T000000Z.log"),
            "[typst fallback] 1970-01-01T00:00:00Z\nexam: exam-1\nengine: typst -> xelatex\n"
            "reason:\n[E_CMD_RENDER] Typst 编译失败: x\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (std::pair<std::string, std::string>{"exam.render.fallback", "E_CMD_RENDER"}));
  EXPECT_EQ(events[1].second, "UNKNOWN");
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[0].message,
            "整卷 Typst 渲染失败，已回退 XeLaTeX（exam=exam-1）: [E_CMD_RENDER] Typst 编译失败: x");
  // An empty pair of brackets is a code of length zero, unlike a message without brackets.
  EXPECT_EQ(fallback_reason_code("[]x"), "");
}

// Holds the temporary library for the length of one test; fixture() builds fresh inputs inside it
// on each call.
class TypstAttempt : public ::testing::Test {
 protected:
  TypstExamInputs fixture() {
    TypstExamInputs in = base_inputs();
    in.library_root = dir_.path();
    in.build_dir = dir_.path() / ".index/build/exam-1";
    fs::create_directories(in.build_dir);
    const fs::path q = dir_.path() / "questions/q-1/source.kvq";
    testing::write_file(q,
                        "%%KOVRIN-META v=0.1\n%% id: q-1\n%%END-META\n\\begin{question}\n"
                        "已知 $x^2=4$，求 $x$。\n\\end{question}\n");
    in.plan.total_score = 5;
    in.plan.groups = {ExamGroup{"一、解答题", {ExamItem{"q-1", 5, 0}}, std::nullopt}};
    in.resolved = {{"q-1", 5, q}};
    // Stamp 0 is the start of the Unix epoch, which fixes the PDF name as
    // exam-19700101T000000Z.pdf.
    in.stamp = 0;
    in.started = std::chrono::steady_clock::now();
    in.warnings = {"[W_MISSING_QID] w"};
    return in;
  }
  testing::TempDir dir_;
};

TEST_F(TypstAttempt, EveryWorkerBusyForTheWholeBudgetSaysTheWorkersWereBusy) {
  auto config = render::default_worker_pool_config();
  config.max_workers = 1;
  config.document_budget = std::chrono::milliseconds(300);
  render::WorkerPool pool(config);
  // The lease has to stay alive across the render call; once released, the only worker would be
  // free and the exam would compile.
  auto held = pool.acquire("", "other");  // the one worker stays busy
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  auto outcome = render_exam_typst(fixture(), pool);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<TypstFailed>(outcome));
  EXPECT_EQ(exam_error_text(std::get<TypstFailed>(outcome).error),
            "[E_CMD_RENDER] Typst 编译失败: Typst 排版进程全部繁忙（共 1 个），document-render "
            "等待 300ms 仍无空闲进程，本次未开始排版，请稍后重试");
  // The lower bound shows that the render really waited for a worker; the upper bound shows that
  // the pool's 300 ms budget ruled and not the usual 60 s.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST_F(TypstAttempt, RendersTheExamWithoutTex) {
  auto outcome = render_exam_typst(fixture());
  ASSERT_TRUE(std::holds_alternative<TypstRendered>(outcome))
      << (std::holds_alternative<TypstFailed>(outcome)
              ? exam_error_text(std::get<TypstFailed>(outcome).error)
              : "");
  const auto& r = std::get<TypstRendered>(outcome).result;
  EXPECT_EQ(r.pdf_path, (dir_.path() / ".index/build/exam-1/exam-19700101T000000Z.pdf").string());
  EXPECT_TRUE(testing::read_file(r.pdf_path).starts_with("%PDF-"));
  EXPECT_EQ(r.warnings, std::vector<std::string>{"[W_MISSING_QID] w"});
  EXPECT_EQ(r.estimated_duration_ms, 120000u);
}

TEST_F(TypstAttempt, PictureQuestionFailsTheAssemblySoTheRenderFallsBack) {
  auto in = fixture();
  // Overwrites the question the fixture wrote, so the paths in the inputs still fit and only the
  // content changes. The message prefix tells an assembly failure from a compile failure.
  testing::write_file(*in.resolved[0].source_path,
                      "\\begin{question}\n\\includegraphics{a.png}\n\\end{question}\n");
  auto outcome = render_exam_typst(in);
  ASSERT_TRUE(std::holds_alternative<TypstFailed>(outcome));
  EXPECT_TRUE(exam_error_text(std::get<TypstFailed>(outcome).error)
                  .starts_with("[E_CMD_RENDER] Typst 装配失败: "))
      << exam_error_text(std::get<TypstFailed>(outcome).error);
}

}  // namespace
}  // namespace kovrin::app
