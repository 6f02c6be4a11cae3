/*
 * Checks the per-paper slot, the preview snapshot and the refusals of edited source, without
 * running TeX. The slot tests use the process-wide registry directly, so each releases the keys it
 * used and ends by expecting no entries; a leftover would spoil the next count. The snapshot tests
 * work on a preview state of their own, with made-up files in a build folder. The edited-source
 * test goes through the whole job and compares error texts, which show the check that answered
 * first.
 */
#include "app/exam_render/render_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/exam/testing/exam_fixtures.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using exam_testing::error_text;
namespace fs = std::filesystem;
using render_testing::failure;
using namespace std::chrono_literals;

TEST(RenderSlot, SamePaperWaitsOtherPapersDoNot) {
  testing::TempDir dir;
  const std::string key = render_job_key(dir.path(), "exam-1");
  // Another spelling of the same folder shares the key.
  EXPECT_EQ(render_job_key(dir.path().string() + "/", "exam-1"), key);
  // sub must exist, or sub/.. could not be resolved and would give a different key.
  fs::create_directories(dir.path() / "sub");
  EXPECT_EQ(render_job_key(dir.path() / "sub" / "..", "exam-1"), key);
  EXPECT_NE(render_job_key(dir.path(), "exam-2"), key);
  EXPECT_EQ(render_job_key("/no/such/lib", "e"), std::string("/no/such/lib\x1f") + "e");
  {
    auto first = acquire_paper_render_slot(key, "LIB");
    ASSERT_TRUE(first);
    auto waited = acquire_paper_render_slot(key, "LIB", 50ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(failure(waited.error()),
              "E-BG-RENDER 同一试卷的前一次渲染未在 0s 内完成，已放弃排队（library_root=LIB）");
    auto other = acquire_paper_render_slot(render_job_key(dir.path(), "exam-2"), "LIB", 0ms);
    EXPECT_TRUE(other);
    release_paper_render_entry(key);  // still held: stays
    // One entry each for exam-1 and exam-2; the attempt that timed out reused the first.
    EXPECT_EQ(in_flight_render_count(), 2u);
  }
  // Both slots ended with the block, so each entry is down to the map's own reference and can go.
  release_paper_render_entry(key);
  release_paper_render_entry(render_job_key(dir.path(), "exam-2"));
  EXPECT_EQ(in_flight_render_count(), 0u);
}

TEST(RenderSlot, ASecondRenderStartsAfterTheFirstEnds) {
  // The literal is split because e is a hex digit and would otherwise be read as part of the \x1f
  // escape.
  const std::string key =
      "k\x1f"
      "e";
  std::atomic<bool> first_done{false};
  std::atomic<bool> overlap{false};
  std::promise<void> first_holds;
  std::thread a([&] {
    auto s = acquire_paper_render_slot(key, "k");
    // Set before the assertion, so a failed acquire cannot leave the main thread waiting for ever.
    first_holds.set_value();
    ASSERT_TRUE(s);
    // A while in the slot, for a second render let in too early to be seen.
    std::this_thread::sleep_for(100ms);
    first_done = true;
  });
  // The second asks only once the first holds the slot, however late its thread started.
  first_holds.get_future().wait();
  {
    auto s = acquire_paper_render_slot(key, "k", 5s);
    ASSERT_TRUE(s);
    // The first thread sets first_done before its slot is destroyed, so after a proper hand-over
    // it is already true here.
    overlap = !first_done;
    // The first thread may have unlocked the mutex but not yet dropped its reference to the entry;
    // after the join the release below can erase it.
    a.join();
  }
  EXPECT_FALSE(overlap);
  // The registry is the process's: what this test put in must not be left for the next one.
  release_paper_render_entry(key);
  EXPECT_EQ(in_flight_render_count(), 0u);
}

class Snapshot : public ::testing::Test {
 protected:
  fs::path put(const std::string& rel, const std::string& bytes) {
    const fs::path p = dir_.path() / rel;
    testing::write_file(p, bytes);
    return p;
  }
  testing::TempDir dir_;
  // Not the process's state: gtest builds the fixture anew for each test, so no snapshot carries
  // over.
  ExamPdfPreviewState state_;
};

TEST_F(Snapshot, OnlyGeneratedPdfsOfTheBuildFolderAreRegistered) {
  const fs::path good = put(".index/build/e/exam-1.pdf", "%PDF-1.7 x");
  put("elsewhere/exam-2.pdf", "%PDF-1.7");
  put(".index/build/e/paper.pdf", "%PDF-1.7");
  put(".index/build/e/exam-3.PDF", "%PDF-1.7");
  put(".index/build/e/exam-4.pdf", "not a pdf");
  // Each case breaks one rule and keeps the others: the folder, the name's prefix, the case of the
  // extension, the first bytes.
  struct Case {
    std::string path, error;
  };
  for (const auto& c : std::vector<Case>{{(dir_.path() / "elsewhere/exam-2.pdf").string(),
                                          "[E_CMD_PARSE] PDF 预览源必须是当前题库渲染结果"},
                                         {(dir_.path() / ".index/build/e/paper.pdf").string(),
                                          "[E_CMD_PARSE] PDF 预览源不是已生成的试卷或讲义"},
                                         {(dir_.path() / ".index/build/e/exam-3.PDF").string(),
                                          "[E_CMD_PARSE] PDF 预览源不是已生成的试卷或讲义"},
                                         {(dir_.path() / ".index/build/e/exam-4.pdf").string(),
                                          "[E_CMD_PARSE] PDF 预览文件无效或超过 64 MiB"}}) {
    auto r = register_pdf_preview(state_, dir_.path(), c.path);
    EXPECT_EQ(r ? "ok" : error_text(r), c.error) << c.path;
  }
  EXPECT_TRUE(error_text(register_pdf_preview(state_, dir_.path(), "/nope/exam-1.pdf"))
                  .starts_with("[E_CMD_IO] 读取 PDF 路径失败: "));
  EXPECT_EQ(error_text(read_pdf_preview(state_, good.string())),
            "[E_CMD_PARSE] 该 PDF 尚未登记，请重新生成后预览");
  ASSERT_TRUE(register_pdf_preview(state_, dir_.path(), good.string()));
  EXPECT_EQ(read_pdf_preview(state_, good.string()), "%PDF-1.7 x");
  EXPECT_EQ(read_pdf_preview(state_, good.string()), "%PDF-1.7 x");  // stays registered
  // Byte-for-byte paths: another spelling of the same file is not registered.
  EXPECT_FALSE(read_pdf_preview(state_, (dir_.path() / ".index/build/e/../e/exam-1.pdf").string()));
  // A failed registration leaves the earlier snapshot.
  EXPECT_FALSE(register_pdf_preview(state_, dir_.path(),
                                    (dir_.path() / ".index/build/e/exam-4.pdf").string()));
  EXPECT_EQ(read_pdf_preview(state_, good.string()), "%PDF-1.7 x");
}

TEST_F(Snapshot, SizeLimitIsSixtyFourMebibytes) {
  // The 5 bytes of %PDF- and 67108859 more make exactly the limit of 67108864, which passes; the
  // byte added below makes it too long.
  std::string big = "%PDF-" + std::string(kPdfPreviewMaxBytes - 5, 'x');
  const fs::path at = put(".index/build/e/exam-a.pdf", big);
  EXPECT_TRUE(register_pdf_preview(state_, dir_.path(), at.string()));
  big.push_back('x');
  const fs::path over = put(".index/build/e/exam-b.pdf", big);
  EXPECT_EQ(error_text(register_pdf_preview(state_, dir_.path(), over.string())),
            "[E_CMD_PARSE] PDF 预览文件无效或超过 64 MiB");
}

TEST(EditedSource, ChecksComeBeforeAnyFile) {
  testing::TempDir dir;
  render_testing::RenderLibrary lib(dir.path() / "lib");
  ExamPdfPreviewState state;
  auto run = [&](std::string_view id, const std::string& src) {
    auto r = exam_render_from_source_job(state, lib.root(), id, src, std::nullopt);
    return r ? std::string("ok") : failure(r.error());
  };
  // Exactly 2 MiB passes the size check (and then fails at the bad id); one byte more does not.
  EXPECT_EQ(
      run("Bad", std::string(kEditedSourceMaxBytes, ' ')),
      "E-CMD-PARSE exam id 不合法: [E_CMD_PARSE] exam_id \"Bad\" 非法，允许 [a-z0-9-] 长度 1..=64");
  // These bytes are NULs as well, so the answer also shows that the size is checked before the NUL
  // search.
  EXPECT_EQ(run("Bad", std::string(kEditedSourceMaxBytes + 1, '\0')),
            "E-CMD-PARSE TeX 源码超过 2 MiB 上限");
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just the a.
  EXPECT_EQ(run("e", std::string("a\0b", 3)), "E-CMD-PARSE TeX 源码包含 NUL 字节");
  EXPECT_EQ(run("e", "\\input{x}"),
            "E-CMD-IO E-RENDER-UNSAFE-TEX: 源码重编译的试卷源码 含文件读写原语 "
            "\\input，出于安全拒绝装配。"
            "题目内容只应包含排版内容，不应读写外部文件；请移除该原语或改用受管资源。");
  // \inputfoo and a commented \write do not count; the missing record stops it then.
  EXPECT_TRUE(run("e", "\\inputfoo % \\write\n").starts_with("E-CMD-IO 读试卷记录"));
  // The build folder is created after all these checks, so not even .index may exist.
  EXPECT_FALSE(fs::exists(lib.root() / ".index"));
  // Each refused job had taken a slot first, so this shows that run_pdf_job releases the entry on
  // failure too.
  EXPECT_EQ(in_flight_render_count(), 0u);
}

}  // namespace
}  // namespace kovrin::app
