/*
 * Runs handout renders against a small library in a temporary folder and checks the result, the
 * preview snapshot and the in-flight bookkeeping. Some tests hold the render slot themselves or
 * replace the template lookup, to force waiting, a timeout or an exception at a known point. Most
 * end by expecting no in-flight entries, since one left behind would also be counted by later
 * tests in the process.
 */
#include "app/handout/handout_render_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/exam/testing/exam_fixtures.hpp"
#include "app/handout/handout_store.hpp"
#include "app/index/build.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using exam_testing::failure_of;
using exam_testing::question_source;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using namespace std::chrono_literals;

// Each test gets a new fixture object, and with it an empty preview and its own folder. SetUp
// writes the question, then the index, then the record "h-1" whose only block names that question.
class HandoutRenderJobTest : public ::testing::Test {
 protected:
  kovrin::testing::TempDir dir;
  ExamPdfPreviewState preview;
  std::string root() const { return dir.path().string(); }

  void SetUp() override {
    write_file(dir.path() / "ch1" / "q-1.kvq", question_source("q-1", "一道题目"));
    ASSERT_TRUE(build_index(dir.path()));
    fs::create_directories(dir.path() / "app" / "resources" / "exam-zh" / "default");
    HandoutPlan p;
    p.title = "讲义";
    p.subject = "数学";
    p.document_id = "h-1";
    p.blocks = {HandoutExample{"q-1", {}}};
    ASSERT_TRUE(save_handout_record(dir.path(), "h-1", p, 1));
  }

  // Only the exam-zh folder resolves; the handout folder is reported as none. The base path is
  // captured by value, so the resolver does not refer to the fixture.
  ResourceResolver resources() const {
    return [base = dir.path() / "app"](std::string_view rel) -> std::optional<fs::path> {
      if (rel == "resources/exam-zh") return base / rel;
      return std::nullopt;
    };
  }
};

TEST_F(HandoutRenderJobTest, RendersAndRegistersThePreview) {
  const auto r = render_handout_pdf(root(), "h-1", resources(), preview);
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_EQ(r->tex_path, "");
  EXPECT_TRUE(r->warnings.empty());
  auto held = preview.snapshot.lock();
  // Two checks in one: the lock was obtained, and the optional behind it holds a snapshot.
  ASSERT_TRUE(held && **held);
  EXPECT_EQ((*held)->value().path, r->pdf_path);
  EXPECT_EQ((*held)->value().bytes, read_file(r->pdf_path));
  EXPECT_TRUE((*held)->value().bytes.starts_with("%PDF-"));
  EXPECT_EQ(in_flight_render_count(), 0u);  // the entry was released
}

TEST_F(HandoutRenderJobTest, AMissingRecordIsTheStoreError) {
  const std::string f = failure_of(render_handout_pdf(root(), "never", resources(), preview));
  EXPECT_EQ(f, "E-CMD-IO 读取讲义记录 " + (dir.path() / "handouts" / "never.json").string() +
                   " 失败: No such file or directory");
  EXPECT_FALSE(preview.snapshot.lock().value()->has_value());
}

// The slot's key is made from the root with a trailing slash, the command's from the root without
// one, and the two must still meet. `later` is declared outside the block because destroying a
// std::async future waits for its task; inside, it would wait while `exam` still held the slot.
TEST_F(HandoutRenderJobTest, WaitsForAnExamRenderOfTheSameId) {
  std::optional<std::future<std::expected<HandoutRenderResult, AppError>>> later;
  {
    // An exam paper of this library whose id is also "h-1" is being rendered.
    auto exam = acquire_paper_render_slot(render_job_key(root() + "/", "h-1"), root());
    ASSERT_TRUE(exam);
    later = std::async(std::launch::async,
                       [&] { return render_handout_pdf(root(), "h-1", resources(), preview); });
    EXPECT_EQ(later->wait_for(300ms), std::future_status::timeout);
    // No build folder after 300 ms shows that the command is waiting for the slot and not merely
    // building slowly.
    EXPECT_FALSE(fs::exists(dir.path() / ".index" / "build" / "handout-h-1"));
  }
  const auto r = later->get();
  EXPECT_TRUE(r) << failure_of(r);
  // This test took a slot directly, so it also has to drop the entry, as the job's own guard does.
  release_paper_render_entry(render_job_key(root(), "h-1"));
  EXPECT_EQ(in_flight_render_count(), 0u);  // the entry was released
}

TEST_F(HandoutRenderJobTest, TwoRendersOfOneHandoutRunOneAfterTheOther) {
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  HandoutRenderServices services = handout_render_services();
  // A copy taken before the member is replaced; calling services.find_template from the wrapper
  // would call the wrapper again.
  const auto real_find = services.find_template;
  // Runs inside the build, so `running` would reach 2 if two builds overlapped. The 100 ms sleep
  // makes such an overlap long enough to be seen.
  services.find_template = [&](const fs::path& lib, const std::optional<fs::path>& res) {
    const int now = ++running;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(100ms);
    --running;
    return real_find(lib, res);
  };
  auto a = std::async(std::launch::async, [&] {
    return render_handout_pdf(root(), "h-1", resources(), preview, services);
  });
  auto b = std::async(std::launch::async, [&] {
    return render_handout_pdf(root(), "h-1", resources(), preview, services);
  });
  const auto ra = a.get();
  const auto rb = b.get();
  // Without the guard the second build would meet the first one's render lock and fail.
  EXPECT_TRUE(ra) << failure_of(ra);
  EXPECT_TRUE(rb) << failure_of(rb);
  EXPECT_EQ(most.load(), 1);
}

// Calls the job directly because the command has no parameter for the wait. The slot is held by
// this same thread, so the wait can only end by its limit.
TEST_F(HandoutRenderJobTest, AGuardWaitPastItsLimitTouchesNothing) {
  const std::string key = render_job_key(root(), "h-1");
  {
    auto held = acquire_paper_render_slot(key, root());
    ASSERT_TRUE(held);
    const auto r = render_handout_job(root(), "h-1", std::nullopt, std::nullopt, preview,
                                      handout_render_services(), 30ms);
    EXPECT_EQ(failure_of(r),
              "E-BG-RENDER 同一试卷的前一次渲染未在 0s 内完成，已放弃排队（library_root=" + root() +
                  "）");  // the wait given, 30 ms, in whole seconds
    EXPECT_FALSE(fs::exists(dir.path() / ".index" / "build"));
  }
  release_paper_render_entry(key);
  EXPECT_EQ(in_flight_render_count(), 0u);  // the entry was released
}

// The exception starts deep in the build on the worker thread, passes through the job's guards and
// comes out of the future; its what() text ends the message.
TEST_F(HandoutRenderJobTest, AJobThatThrowsIsABackgroundError) {
  HandoutRenderServices services = handout_render_services();
  services.find_template = [](const fs::path&,
                              const std::optional<fs::path>&) -> std::expected<fs::path, AppError> {
    throw std::runtime_error("模板查找崩溃");
  };
  EXPECT_EQ(failure_of(render_handout_pdf(root(), "h-1", resources(), preview, services)),
            "E-BG-RENDER 渲染任务异常终止：模板查找崩溃");
  EXPECT_EQ(in_flight_render_count(), 0u);  // the entry was released
  // The slot was given back: the next render goes through.
  EXPECT_TRUE(render_handout_pdf(root(), "h-1", resources(), preview));
}

}  // namespace
}  // namespace kovrin::app
