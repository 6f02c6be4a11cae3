/*
 * Tests the job key, the per-paper lock with real threads and short waits, and the registration of
 * PDFs from a temporary library. The registry is shared by the whole process, so the lock tests
 * use different keys to stay independent of each other. The PDF tests keep one snapshot state
 * through several calls, to show that a success replaces it and a refusal does not.
 */
#include "app/exam/render_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/exam/testing/exam_fixtures.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using exam_testing::failure_of;
using kovrin::testing::write_file;
using namespace std::chrono_literals;

TEST(RenderJobKey, SpellingsOfOneFolderShareAKey) {
  kovrin::testing::TempDir dir;
  const std::string root = dir.path().string();
  EXPECT_EQ(render_job_key(root + "/", "p"), render_job_key(root, "p"));
  // Expects the root unchanged, which holds when the temporary directory's path is already
  // canonical.
  EXPECT_EQ(render_job_key(root + "/./", "p"), root + "\x1f" + "p");
  EXPECT_NE(render_job_key(root, "p"), render_job_key(root, "q"));
  // The folder does not exist, so it has no canonical form and the text is kept with its trailing
  // slash.
  EXPECT_EQ(render_job_key("/no/such/dir/", "p"), "/no/such/dir/\x1fp");
}

TEST(PaperRenderSlot, OneRenderOfAPaperAtATime) {
  const std::string key = "lib\x1fserial";
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  // The inner scope destroys the slot before the release. While other jobs wait, their references
  // keep the entry; once the last one is done, nothing is left in the registry.
  const auto job = [&] {
    {
      auto slot = acquire_paper_render_slot(key, "lib");
      EXPECT_TRUE(slot);
      const int now = ++running;
      // Loading and storing are separate steps, which is enough while the slot admits one job at a
      // time.
      most = std::max(most.load(), now);
      // Holds the slot long enough for the three jobs to overlap if the lock let them.
      std::this_thread::sleep_for(50ms);
      --running;
    }
    release_paper_render_entry(key);
  };
  auto a = std::async(std::launch::async, job);
  auto b = std::async(std::launch::async, job);
  auto c = std::async(std::launch::async, job);
  a.get();
  b.get();
  c.get();
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(paper_render_entry_exists(key));
}

TEST(PaperRenderSlot, DifferentPapersDoNotWait) {
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // \x1f escape; the same goes for "b" below.
  auto a = acquire_paper_render_slot(
      "lib\x1f"
      "a",
      "lib");
  ASSERT_TRUE(a);
  // With a wait of 0 there is a single attempt, which would fail if the two papers shared a mutex.
  auto b = acquire_paper_render_slot(
      "lib\x1f"
      "b",
      "lib", 0ms);
  EXPECT_TRUE(b);
}

TEST(PaperRenderSlot, AWaitPastItsLimitGivesUp) {
  const std::string key = "lib\x1fheld";
  {
    auto held = acquire_paper_render_slot(key, "lib");
    ASSERT_TRUE(held);
    const auto start = std::chrono::steady_clock::now();
    // The root given here appears only in the error text; the key alone selects the lock.
    auto late = acquire_paper_render_slot(key, "/我的题库/", 60ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_EQ(
        failure_of(late),
        "E-BG-RENDER 同一试卷的前一次渲染未在 180s 内完成，已放弃排队（library_root=/我的题库/）");
    // The failed wait has dropped its reference, but the held slot still has one, so the count is
    // 2 and the entry stays.
    release_paper_render_entry(key);
    EXPECT_TRUE(paper_render_entry_exists(key));  // still held
  }
  release_paper_render_entry(key);
  EXPECT_FALSE(paper_render_entry_exists(key));
}

TEST(PdfPreview, RegistersOnlyGeneratedPdfsOfTheBuildFolder) {
  kovrin::testing::TempDir dir;
  const fs::path build = dir.path() / ".index" / "build";
  const std::string root = dir.path().string();
  // Two acceptable files, then one for each refusal: no generated prefix, an upper-case extension,
  // 4 bytes where at least 5 are needed, a wrong signature, and a place outside the build folder.
  write_file(build / "h" / "handout-1.pdf", "%PDF-1.7 one");
  write_file(build / "exam-2.pdf", "%PDF-1.7 two");
  write_file(build / "paper.pdf", "%PDF-1.7");
  write_file(build / "exam-3.PDF", "%PDF-1.7");
  write_file(build / "exam-4.pdf", "%PDF");
  write_file(build / "exam-5.pdf", "not a pdf");
  write_file(dir.path() / "exam-6.pdf", "%PDF-1.7");
  ExamPdfPreviewState state;

  const auto reg = [&](const fs::path& p) {
    auto r = register_pdf_preview(state, root, p.string());
    return r ? std::string("ok") : r.error();
  };
  ASSERT_EQ(reg(build / "h" / "handout-1.pdf"), "ok");
  const std::string name = "[E_CMD_PARSE] PDF 预览源不是已生成的试卷或讲义";
  const std::string invalid = "[E_CMD_PARSE] PDF 预览文件无效或超过 64 MiB";
  EXPECT_EQ(reg(build / "paper.pdf"), name);
  EXPECT_EQ(reg(build / "exam-3.PDF"), name);
  EXPECT_EQ(reg(build / "exam-4.pdf"), invalid);
  EXPECT_EQ(reg(build / "exam-5.pdf"), invalid);
  EXPECT_EQ(reg(dir.path() / "exam-6.pdf"), "[E_CMD_PARSE] PDF 预览源必须是当前题库渲染结果");
  // A missing file fails when its path is resolved, before its folder or name is considered.
  EXPECT_EQ(reg(build / "exam-none.pdf"),
            "[E_CMD_IO] 读取 PDF 路径失败: No such file or directory");
  {
    auto held = state.lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(**held);
    EXPECT_EQ((*held)->value().path, (build / "h" / "handout-1.pdf").string());
    EXPECT_EQ((*held)->value().bytes, "%PDF-1.7 one");  // no refusal replaced it
  }
  ASSERT_EQ(reg(build / "exam-2.pdf"), "ok");
  EXPECT_EQ(state.lock().value()->value().bytes, "%PDF-1.7 two");

  kovrin::testing::TempDir other;
  // The PDF itself is acceptable; it is the other library that has no build folder to resolve.
  EXPECT_EQ(
      register_pdf_preview(state, other.path().string(), (build / "exam-2.pdf").string()).error(),
      "[E_CMD_IO] 读取 PDF 缓存目录失败: No such file or directory");
}

TEST(PdfPreview, SizeLimitIs64MiB) {
  kovrin::testing::TempDir dir;
  const fs::path pdf = dir.path() / ".index" / "build" / "exam-big.pdf";
  std::string bytes = "%PDF-";
  // Resizing counts the signature, so the file is exactly 67,108,864 bytes, the largest size
  // accepted.
  bytes.resize(kPdfPreviewMaxBytes, 'x');
  write_file(pdf, bytes);
  ExamPdfPreviewState state;
  EXPECT_TRUE(register_pdf_preview(state, dir.path().string(), pdf.string()));
  bytes.push_back('x');
  write_file(pdf, bytes);
  EXPECT_EQ(register_pdf_preview(state, dir.path().string(), pdf.string()).error(),
            "[E_CMD_PARSE] PDF 预览文件无效或超过 64 MiB");
  // The snapshot is still the one from the first registration, without the extra byte.
  EXPECT_EQ(state.lock().value()->value().bytes.size(), kPdfPreviewMaxBytes);
}

}  // namespace
}  // namespace kovrin::app
