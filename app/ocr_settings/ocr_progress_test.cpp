/*
 * Covers the events sent by the progress reports, caught by a recording app, and the selection of
 * staged candidates by job and page in a temporary library. Event payloads are compared as compact
 * text after the nonce is taken out and the keys are sorted, so the tests fix the members and
 * their values but not their order. The candidate tests save entries first and then read them back
 * through the listing.
 */
#include "app/ocr_settings/ocr_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/event_auth/testing/recording_app.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/ocr_settings/ocr_resolution.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using kovrin::testing::TempDir;

// The payload without the nonce, keys in byte order, compact.
std::string without_nonce(const json::Value& payload) {
  json::Object kept;
  for (const auto& m : payload.as_object()) {
    // The expected texts leave the nonce out; the stage test checks separately that it is present.
    if (m.key != "__nonce") kept.push_back(m);
  }
  // Sorting the top level is enough, as the payloads compared here hold no nested objects.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return json::to_text(json::Value(std::move(kept))).value();
}

TEST(OcrProgress, OneStageReportIsOneProgressEventWithNoCandidates) {
  test_support::RecordingApp app;
  report_ocr_stage(app, "识别第 3/12 页");
  ASSERT_EQ(app.sent.size(), 1u);
  EXPECT_EQ(app.sent[0].name, "import://progress");
  EXPECT_EQ(app.sent[0].window, "main");
  ASSERT_NE(app.sent[0].payload.find("__nonce"), nullptr);
  EXPECT_EQ(without_nonce(app.sent[0].payload),
            R"({"candidateCount":0,"intent":"import_review","sourceType":"ocr",)"
            R"("stage":"识别第 3/12 页","status":"progress"})");
}

TEST(OcrProgress, BatchFileProgressPassesTheRecordOnUnchanged) {
  test_support::RecordingApp app;
  report_batch_file_progress(app, {"batch-7", 3, 1, "/扫描/b.pdf", "processing", std::nullopt});
  report_batch_file_progress(app, {"batch-7", 3, 2, "/扫描/c.png", "progress", "ocr"});
  auto batch = app.events("import://batch-progress");
  ASSERT_EQ(batch.size(), 2u);
  // The same count without the name filter: nothing but the two batch events was sent.
  EXPECT_EQ(app.sent.size(), 2u);
  // File index 1 goes out as 1, with no shift between counting from zero and from one. An absent
  // stage is written as null and its key is kept.
  EXPECT_EQ(without_nonce(batch[0].payload),
            R"({"batchId":"batch-7","fileIndex":1,"filePath":"/扫描/b.pdf","stage":null,)"
            R"("status":"processing","totalFiles":3})");
  EXPECT_EQ(without_nonce(batch[1].payload),
            R"({"batchId":"batch-7","fileIndex":2,"filePath":"/扫描/c.png","stage":"ocr",)"
            R"("status":"progress","totalFiles":3})");
}

CandidateQuestion staged(std::string id, std::string created_at,
                         std::optional<OcrCandidateMeta> ocr, std::string status = "pending") {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = "题目";
  c.confidence = 0.9;
  c.source_type = "ocr";
  c.source_ref = "scan.pdf";
  c.status = std::move(status);
  c.created_at = std::move(created_at);
  c.ocr = std::move(ocr);
  return c;
}

// The fourth member follows the question number, "k-2" for question 2, so the candidates of one
// page differ in it.
OcrCandidateMeta origin(std::string job, std::uint32_t page, std::uint32_t question) {
  return {std::move(job), page, question, "k-" + std::to_string(question), {}};
}

TEST(OcrPageCandidates, OnlyPendingCandidatesOfThatJobAndPageInListingOrder) {
  TempDir lib;
  // The first two entries match and are saved latest first, so the order of saving cannot pass for
  // the listing order. Each of the others misses on one point: page, job, origin or status.
  // "job-10" and "job-" would slip in if job ids were compared by prefix in either direction.
  const CandidateQuestion all[] = {
      staged("q-late", "2024-05-01T08:00:09Z", origin("job-1", 2, 1)),
      staged("q-early", "2024-05-01T08:00:01Z", origin("job-1", 2, 0)),
      staged("other-page", "2024-05-01T08:00:02Z", origin("job-1", 3, 0)),
      staged("other-job", "2024-05-01T08:00:03Z", origin("job-10", 2, 0)),
      staged("prefix-job", "2024-05-01T08:00:04Z", origin("job-", 2, 0)),
      staged("no-origin", "2024-05-01T08:00:05Z", std::nullopt),
      staged("failed", "2024-05-01T08:00:06Z", origin("job-1", 2, 2), "failed"),
      staged("approved", "2024-05-01T08:00:07Z", origin("job-1", 2, 3), "approved"),
  };
  for (const auto& c : all) ASSERT_TRUE(save_candidate(lib.path(), c));
  auto ids = list_page_candidate_ids(lib.path(), "job-1", 2);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"q-early", "q-late"}));
  // A page with no candidates gives an empty list, not an error.
  auto none = list_page_candidate_ids(lib.path(), "job-1", 9);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(OcrPageCandidates, ALibraryWithoutStagingHasNoneAndAnUnreadableOneFails) {
  TempDir lib;
  auto empty = list_page_candidate_ids(lib.path(), "job-1", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A staging root that is a file cannot be listed.
  kovrin::testing::write_file(pending_import_dir(lib.path()), "x");
  auto failed = list_page_candidate_ids(lib.path(), "job-1", 0);
  ASSERT_FALSE(failed);
  // rfind from position 0 can only match at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(failed.error().rfind("读暂存目录 ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace kovrin::app
