#include "app/exam_commands/preview_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "app/exam/preview_sessions.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using render_testing::failure;
using namespace std::chrono_literals;

struct OpenScope final : AssetScope {
  std::expected<void, std::string> allow_directory(const fs::path&) override { return {}; }
  std::expected<void, std::string> allow_file(const fs::path&) override { return {}; }
};

// The work goes on only once the run has given up on it, so that it is still running when the
// run's limit comes however the machine schedules it; afterwards it finishes all the same.
TEST(BoundedRun, TimesOutButTheWorkRunsOnAndFinishes) {
  std::atomic<bool> finished{false};
  auto let_go = std::make_shared<std::promise<void>>();
  auto r = run_blocking_bounded<int>("Typst 实时预览编译", 1000ms,
                                     [&finished, go = let_go->get_future().share()] {
                                       go.wait();
                                       finished = true;
                                       return std::expected<int, AppError>(7);
                                     });
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(r.error()), "E-BG-RENDER Typst 实时预览编译超时（1s），已放弃本次结果");
  EXPECT_FALSE(finished);
  let_go->set_value();
  EXPECT_TRUE(kovrin::testing::wait_until([&] { return finished.load(); }));
  auto thrown = run_blocking_bounded<int>(
      "Typst 预览清理", 1000ms,
      []() -> std::expected<int, AppError> { throw std::runtime_error("boom"); });
  EXPECT_EQ(failure(thrown.error()), "E-BG-RENDER Typst 预览清理任务失败: boom");
  EXPECT_EQ(run_blocking_bounded<int>("x", 1000ms, [] { return std::expected<int, AppError>(3); }),
            3);
}

// A preview whose answer limit ran out still completes: its pages are written, and the state's
// lock is free for the next request.
TEST(PreviewCommands, AnAbandonedPreviewStillLandsAndFreesTheState) {
  testing::TempDir dir;
  render_testing::RenderLibrary lib(dir.path() / "lib");
  lib.add_question("q-1", "题");
  const auto plan = lib.plan("exam-1", {{"一", {{"q-1", 5}}}});
  PreviewRenderState state;
  auto scope = std::make_shared<OpenScope>();
  auto quick =
      render_exam_preview(scope, lib.root().string(), "s-1", plan, std::nullopt, state, 0ms);
  ASSERT_FALSE(quick);
  EXPECT_EQ(failure(quick.error()), "E-BG-RENDER Typst 实时预览编译超时（0s），已放弃本次结果");
  // The abandoned render writes its pages under the state's lock; once they are there, the next
  // request can only take the lock after it.
  const auto pages = preview_session_dir(lib.root(), "s-1") / preview_page_file_name(0);
  kovrin::testing::wait_until([&] { return std::filesystem::exists(pages); });
  ASSERT_TRUE(std::filesystem::exists(pages));
  auto next = render_exam_preview(scope, lib.root().string(), "s-1", plan, std::nullopt, state);
  ASSERT_TRUE(next) << fmt_app_error(next.error());
  EXPECT_EQ(next->cache_hits, next->page_count);  // the abandoned render's pages were in place
  ASSERT_TRUE(clear_exam_preview_session(lib.root().string(), "s-1", state));
  EXPECT_EQ(
      failure(render_exam_preview(scope, lib.root().string(), "s-1", plan, std::nullopt, state)
                  .error()),
      "E-CMD-PREVIEW 预览 session 已清理，拒绝重建: s-1");
  EXPECT_EQ(failure(clear_exam_preview_session(lib.root().string(), "S", state).error()),
            "E-CMD-PARSE preview session id \"S\" 非法：允许 [a-z0-9-]，长度 1..=96");
}

}  // namespace
}  // namespace kovrin::app
