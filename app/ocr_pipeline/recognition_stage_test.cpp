/*
 * Drives the recognition stage end to end against a fake OCR service, a real SQLite job database
 * and a temporary library, with qpdf and python3 called through the shell to build the input
 * files. Each test sets the archive the fake will serve, calls stage(), and then compares the
 * returned pages or error with the job row, the page rows, the cache folder and the number of
 * calls the fake received. SetUp builds a fresh five-page job for every test, so changes made to
 * rows or folders do not carry over.
 */
#include "app/ocr_pipeline/recognition_stage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/ocr_recognize/testing/fake_mineru.hpp"
#include "app/ocr_settings/ocr_custom_providers.hpp"
#include "app/ocr_settings/ocr_ident.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the command's standard output only; a caller that wants error text too has to add 2>&1.
// The exit status is not reported, so callers check the output or the file produced.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// One row of ocr_pages as the tests see it. An empty optional stands for SQL NULL, and the
// defaulted equality lets whole vectors be compared.
struct PageState {
  std::string status;
  std::optional<std::string> code;
  std::optional<std::string> message;
  friend bool operator==(const PageState&, const PageState&) = default;
};

// Holds everything a stage call needs, so a test can alter the job, the input or the database
// between two calls.
class RecognitionStage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "lib";
    fs::create_directories(root_);
    // A five-page PDF: one page written by hand, repeated by qpdf.
    const std::string one =
        "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages "
        "/Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 "
        "100 100] >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    kovrin::testing::write_file(dir_.path() / "one.pdf", one);
    pdf_ = dir_.path() / "exam.pdf";
    run("qpdf --empty --pages '" + (dir_.path() / "one.pdf").string() + "' 1,1,1,1,1 -- '" +
        pdf_.string() + "' 2>&1");
    // The tests count on exactly five pages; a missing or failing qpdf stops the setup here
    // instead of showing up later as a coverage error.
    ASSERT_EQ(run("qpdf --show-npages '" + pdf_.string() + "'"), "5\n");

    // The custom provider is saved under the library root with the fake's address, because the
    // stage looks its configuration up there. The same ident goes into the job below.
    input_.ocr_provider = {OcrProviderKind::Custom, "本机"};
    ASSERT_TRUE(save_ocr_custom_providers(root_, {{.name = "本机",
                                                   .ident = ocr_provider_ident(input_.ocr_provider),
                                                   .base_url = fake_.url(""),
                                                   .api_format = OcrApiFormat::MineruCompatible}}));
    input_.ocr_api_key = "tok";
    seams_.credentials = &store_;
    // Short pauses keep polling quick, while the five-second limits end a stuck test.
    seams_.recognize.poll_pause = 5ms;
    seams_.recognize.poll_limit = 5000ms;
    seams_.recognize.agent.limit = 5000ms;

    auto db = open_ocr_jobs_db(root_);
    ASSERT_TRUE(db) << db.error();
    db_.emplace(std::move(*db));
    // The hash stored here is the one stage() passes later, and the snapshot is the generated PDF
    // that the stage will send.
    auto job = create_or_resume_ocr_job(*db_,
                                        {.document_hash = std::string(kHash),
                                         .snapshot_ref = pdf_.string(),
                                         .provider_ident = ocr_provider_ident(input_.ocr_provider),
                                         .total_pages = 5},
                                        40);
    ASSERT_TRUE(job) << job.error();
    job_ = *job;
  }

  // A result archive whose content list has a block on each of the given pages.
  std::string archive(const std::vector<int>& pages) {
    // Indices are zero-based while the text counts from one: {0, 2} gives blocks with page_idx 0
    // and 2 and the texts 第1页题目 and 第3页题目. A page left out of the argument gets no block at all.
    std::string list = "[";
    for (const int p : pages) {
      if (list.size() > 1) list += ",";
      list += "{\"page_idx\":" + std::to_string(p) + ",\"text\":\"第" + std::to_string(p + 1) +
              "页题目\"}";
    }
    list += "]";
    return zipped(list);
  }

  // A result archive with this content list and a markdown file.
  std::string zipped(const std::string& list) {
    // The counter gives each archive its own name. list.json is overwritten on every call, which
    // does no harm because its content is already packed by the time this returns.
    const fs::path zip = dir_.path() / ("r" + std::to_string(zips_++) + ".zip");
    kovrin::testing::write_file(dir_.path() / "list.json", list);
    run("python3 -c 'import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
        "z.writestr(\"full.md\",\"# 全文\")\n"
        "z.write(sys.argv[2],\"auto/content_list.json\")\n"
        "z.close()' '" +
        zip.string() + "' '" + (dir_.path() / "list.json").string() + "'");
    return read_file_bytes(zip).value_or("");
  }

  // Calls the stage with the fixture's current state, so edits to job_, input_ or seams_ take
  // effect, and records the reported stage names in stages_.
  std::expected<OcrPageCacheContents, AppError> stage() {
    return run_ocr_recognition_stage(
        input_, root_, *db_, job_, kHash, 5,
        [this](std::string_view s) { stages_.emplace_back(s); }, seams_);
  }

  // Reads the page rows back in page order, so position i in the result is page_index i.
  std::vector<PageState> pages() {
    std::vector<PageState> out;
    auto st = db_->prepare(
        "SELECT status, last_error_code, last_error_message FROM ocr_pages WHERE job_id=?1 "
        "ORDER BY page_index");
    EXPECT_TRUE(st && st->bind_text(1, job_.job_id));
    while (st->step().value_or(false)) {
      // A question mark marks a column that could not be read; NULL stays an empty optional, so
      // the two cannot be confused in a comparison.
      out.push_back({st->read_text(0).value_or("?"), st->read_opt_text(1).value_or("?"),
                     st->read_opt_text(2).value_or("?")});
    }
    return out;
  }

  // status, ocr_lease_token, ocr_lease_until
  std::tuple<std::string, std::optional<std::string>, std::optional<std::int64_t>> job_row() {
    auto st = db_->prepare(
        "SELECT status, ocr_lease_token, ocr_lease_until FROM ocr_jobs WHERE job_id=?1");
    EXPECT_TRUE(st && st->bind_text(1, job_.job_id));
    EXPECT_TRUE(st->step().value_or(false));
    // As in pages(), "?" and -1 stand for a failed read, while a released lease appears as two
    // empty optionals.
    return {st->read_text(0).value_or("?"), st->read_opt_text(1).value_or("?"),
            st->read_opt_int(2).value_or(-1)};
  }

  // Returns void because ASSERT_TRUE needs that. A failure leaves only this helper, and the
  // calling test goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(db_->execute_batch(sql)); }

  // Has to match the folder the page cache is published to, since tests create, delete and inspect
  // it directly.
  fs::path cache_dir() const { return root_ / ".index" / "ocr-page-cache" / job_.job_id; }

  static constexpr std::string_view kHash = "ab12";
  // Declared first and so destroyed last: the directory outlives the connection whose database
  // lies under it.
  kovrin::testing::TempDir dir_;
  testing::FakeMineru fake_{""};
  kovrin::testing::FakeCredentialStore store_;
  fs::path root_, pdf_;
  OcrPipelineInput input_;
  OcrRecognitionSeams seams_;
  std::optional<Connection> db_;
  OcrJobRow job_;
  std::vector<std::string> stages_;
  int zips_ = 0;
};

TEST_F(RecognitionStage, AWholeResultIsCachedAndTheLeaseReleased) {
  fake_.set_archive(archive({0, 1, 2, 3, 4}));
  auto doc = stage();
  ASSERT_TRUE(doc) << fmt_app_error(doc.error());
  ASSERT_EQ(doc->pages.size(), 5u);
  // Index 2 of the result is page number 3.
  EXPECT_EQ(doc->pages[2], (CachedPage{.page_num = 3, .text = "第3页题目"}));
  EXPECT_EQ(stages_, std::vector<std::string>{"recognizing"});
  EXPECT_EQ(fake_.auth, "Bearer tok");
  EXPECT_TRUE(fs::is_directory(cache_dir()));
  // Success clears the lease but leaves the job 'processing' and, as checked next, the pages
  // 'pending': recognition alone does not complete a page.
  EXPECT_EQ(job_row(), std::make_tuple(std::string("processing"), std::optional<std::string>{},
                                       std::optional<std::int64_t>{}));
  for (const PageState& p : pages()) EXPECT_EQ(p.status, "pending");
}

TEST_F(RecognitionStage, FourPagesForAFivePageSourceFailEveryPageWithCoverage) {
  fake_.set_archive(archive({0, 1, 2, 3}));
  auto doc = stage();
  ASSERT_FALSE(doc);
  const std::string text = fmt_app_error(doc.error());
  EXPECT_EQ(text,
            "E-CMD-OCR-FAILED: OCR 识别失败：E-CMD-OCR-COVERAGE: OCR content-list "
            "页面覆盖不完整：期望 5 页连续覆盖，实际索引 [0, 1, 2, 3]")
      << text;
  // Each page carries the same message: the stage's own prefix followed by the full text that the
  // caller receives.
  const std::vector<PageState> want(
      5, PageState{"failed", "E-CMD-OCR-COVERAGE", "整文档 OCR 失败：" + text});
  EXPECT_EQ(pages(), want);
  EXPECT_EQ(job_row(),
            std::make_tuple(std::string("completed_with_errors"), std::optional<std::string>{},
                            std::optional<std::int64_t>{}));
  EXPECT_FALSE(fs::exists(cache_dir()));
}

// Two runs on one job: the first succeeds and releases its lease, which lets the second one start
// at once.
TEST_F(RecognitionStage, AFailedReRecognitionLeavesCompletedPagesCompleted) {
  fake_.set_archive(archive({0, 1, 2, 3, 4}));
  ASSERT_TRUE(stage());
  // The first page group is done; then the page cache (rebuildable) is removed.
  exec("UPDATE ocr_pages SET status='completed' WHERE job_id='" + job_.job_id +
       "' AND page_index IN (0, 1)");
  fs::remove_all(cache_dir());

  fake_.set_archive(archive({0, 1, 2}));
  auto doc = stage();
  ASSERT_FALSE(doc);
  const std::vector<PageState> got = pages();
  ASSERT_EQ(got.size(), 5u);
  // Empty code and message show that the failed run did not write to these rows at all; its update
  // skips completed pages.
  EXPECT_EQ(got[0], (PageState{"completed", std::nullopt, std::nullopt}));
  EXPECT_EQ(got[1], (PageState{"completed", std::nullopt, std::nullopt}));
  // Of five pages, indices 0 and 1 were completed, so 2, 3 and 4 are the ones marked failed.
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(got[i].status, "failed");
    EXPECT_EQ(got[i].code, "E-CMD-OCR-COVERAGE");
  }
  EXPECT_EQ(std::get<0>(job_row()), "completed_with_errors");
}

TEST_F(RecognitionStage, AnExistingCacheFolderIsNotOverwrittenAndFailsThePages) {
  fake_.set_archive(archive({0, 1, 2, 3, 4}));
  // An empty folder is enough to make publishing refuse, even though the recognition itself is
  // complete.
  fs::create_directories(cache_dir());
  auto doc = stage();
  ASSERT_FALSE(doc);
  EXPECT_NE(fmt_app_error(doc.error()).find("E-CMD-OCR-COVERAGE: OCR 页缓存已存在，拒绝覆盖"),
            std::string::npos)
      << fmt_app_error(doc.error());
  for (const PageState& p : pages()) EXPECT_EQ(p.status, "failed");
  // Still empty: the refused publish left nothing behind in the folder.
  EXPECT_TRUE(fs::is_empty(cache_dir()));
}

TEST_F(RecognitionStage, ALiveLeaseOfAnotherWorkerRefusesAndAnExpiredOneIsTakenOver) {
  fake_.set_archive(archive({0, 1, 2, 3, 4}));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Ends 600 seconds ahead, so the lease is live for the whole first call.
  exec("UPDATE ocr_jobs SET ocr_lease_token='other', ocr_lease_until=" + std::to_string(now + 600) +
       " WHERE job_id='" + job_.job_id + "'");
  const auto before = job_row();
  auto refused = stage();
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_app_error(refused.error()),
            "E-CMD-OCR-FAILED: OCR 识别失败：E-CMD-OCR-LEASE: "
            "这份文档正在由另一个恢复 worker OCR，请稍后查看进度");
  // The row is unchanged, foreign token included: a refused run neither changes the status nor
  // releases a lease it does not hold.
  EXPECT_EQ(job_row(), before);
  // The refusal comes before any request to the service and before the progress callback.
  EXPECT_EQ(fake_.batches, 0u);
  EXPECT_TRUE(stages_.empty());
  for (const PageState& p : pages()) EXPECT_EQ(p.status, "pending");

  // One second in the past satisfies the strict comparison in take_ocr_lease. The token 'other' is
  // left in place, so this run succeeds by expiry and not because the token is NULL.
  exec("UPDATE ocr_jobs SET ocr_lease_until=" + std::to_string(now - 1) + " WHERE job_id='" +
       job_.job_id + "'");
  auto taken = stage();
  ASSERT_TRUE(taken) << fmt_app_error(taken.error());
  EXPECT_EQ(fake_.batches, 1u);
  EXPECT_EQ(std::get<1>(job_row()), std::nullopt);
}

TEST_F(RecognitionStage, AJobWithoutPagesFailsWithoutTouchingPageRows) {
  // Changes only the copy in memory; the five page rows stay in the database, which is how the
  // test can see that they were not touched.
  job_.total_pages = 0;
  fake_.set_archive(archive({0, 1, 2, 3, 4}));
  // The archive covers five pages and the expected count is 0, so the stage's own page comparison
  // fails. The empty progress callback is also exercised here.
  auto doc = run_ocr_recognition_stage(input_, root_, *db_, job_, kHash, 0, {}, seams_);
  ASSERT_FALSE(doc);
  EXPECT_NE(fmt_app_error(doc.error()).find("OCR 返回 5 页，与源文件 0 页不一致"),
            std::string::npos)
      << fmt_app_error(doc.error());
  for (const PageState& p : pages()) EXPECT_EQ(p.status, "pending");
  // The lease is released even though marking pages was skipped.
  EXPECT_EQ(std::get<1>(job_row()), std::nullopt);
}

TEST_F(RecognitionStage, AFailedLeaseReleaseIsLoggedOnceAfterSuccessAndDroppedAfterFailure) {
  // Clearing the lease token is refused, so only the release fails.
  exec(
      "CREATE TRIGGER keep_lease BEFORE UPDATE OF ocr_lease_token ON ocr_jobs "
      "WHEN NEW.ocr_lease_token IS NULL BEGIN SELECT RAISE(ABORT, '租约不可释放'); END");
  // Taking the lease writes a non-NULL token and passes the trigger; setting it back to NULL
  // aborts with the trigger's text, which the expected warning ends with.
  fake_.set_archive(archive({0, 1, 2, 3, 4}));
  {
    // The inner scope ends this capture before the second run, whose records are collected
    // separately.
    kovrin::testing::LogCapture logs;
    auto doc = stage();
    ASSERT_TRUE(doc) << fmt_app_error(doc.error());
    EXPECT_EQ(doc->pages.size(), 5u);
    std::vector<LogRecord> warnings;
    for (const LogRecord& r : logs.records())
      if (r.level == LogLevel::Warn) warnings.push_back(r);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "kovrin_local_lib::ocr::pipeline::plan");
    EXPECT_EQ(warnings[0].message,
              "[ocr::pipeline] 释放整文档 OCR lease 失败：OCR job 数据库操作失败：租约不可释放");
  }
  // The lease stayed: expire it so that the next run may take it over; its failure is the
  // recognition's, and the failed release leaves no record.
  exec("UPDATE ocr_jobs SET ocr_lease_until=0 WHERE job_id='" + job_.job_id + "'");
  // Clears the first run's cache, so an existing folder cannot be the reason for the second
  // failure.
  fs::remove_all(cache_dir());
  fake_.set_archive(archive({0, 1}));
  kovrin::testing::LogCapture logs;
  auto doc = stage();
  ASSERT_FALSE(doc);
  EXPECT_NE(fmt_app_error(doc.error()).find("E-CMD-OCR-COVERAGE"), std::string::npos);
  // Unlike the success path, the failure path drops the release error without a warning.
  for (const LogRecord& r : logs.records()) EXPECT_NE(r.level, LogLevel::Warn) << r.message;
  for (const PageState& p : pages()) EXPECT_EQ(p.status, "failed");
}

TEST_F(RecognitionStage, AClockAtTheEpochWritesNothing) {
  fake_.set_archive(archive({0, 1, 2, 3, 4}));
  const auto before = job_row();
  // Declared outside the block so that the text outlives the fake clock's scope.
  std::optional<std::string> error;
  {
    kovrin::ScopedFakeClock epoch(0);
    auto doc = stage();
    ASSERT_FALSE(doc);
    error = fmt_app_error(doc.error());
  }
  EXPECT_NE(error->find("E-CMD-OCR-CLOCK"), std::string::npos) << *error;
  // The clock is read before the lease is taken, so a clock error leaves the job row as it was and
  // sends nothing to the service.
  EXPECT_EQ(job_row(), before);
  EXPECT_EQ(fake_.batches, 0u);
  EXPECT_TRUE(stages_.empty());
}

TEST_F(RecognitionStage, ABlankPageOfAContentListByPagesIsRecognisedEmpty) {
  // The page-by-page form states the page count itself: page 3 holds no block.
  fake_.set_archive(
      zipped(R"([[{"type":"text","content":"一"}],[{"type":"text","content":"二"}],[],)"
             R"([{"type":"text","content":"四"}],[{"type":"text","content":"五"}]])"));
  // The outer array has five entries and the third is empty, so coverage is complete although page
  // 3 has no text. In the flat form a page without a block is a gap and fails the run.
  auto doc = stage();
  ASSERT_TRUE(doc) << fmt_app_error(doc.error());
  ASSERT_EQ(doc->pages.size(), 5u);
  EXPECT_EQ(doc->pages[2], (CachedPage{.page_num = 3, .text = ""}));
  // The blank page keeps its place: the text of the fourth entry stays on page 4 and does not move
  // up.
  EXPECT_EQ(doc->pages[3], (CachedPage{.page_num = 4, .text = "四"}));
  for (const PageState& p : pages()) EXPECT_EQ(p.status, "pending");
}

}  // namespace
}  // namespace kovrin::app
