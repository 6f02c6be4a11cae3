#include "app/ocr_pipeline/ai_windows_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ocr/ocr_app_error.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

class ExtraAiWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_ocr_jobs_db(dir_.path());
    ASSERT_TRUE(db) << db.error();
    db_.emplace(std::move(*db));
    auto job = create_or_resume_ocr_job(*db_,
                                        {.document_hash = "h",
                                         .snapshot_ref = "s.pdf",
                                         .provider_ident = "mineru",
                                         .total_pages = 3},
                                        40);
    ASSERT_TRUE(job) << job.error();
    job_id_ = job->job_id;
  }

  void set_budget(std::int64_t reserved, std::int64_t max) {
    ASSERT_TRUE(
        db_->execute_batch("UPDATE ocr_jobs SET ai_windows_reserved=" + std::to_string(reserved) +
                           ", max_ai_windows=" + std::to_string(max) + ", updated_at=1"));
  }

  // ai_windows_reserved, updated_at
  std::pair<std::int64_t, std::int64_t> row() {
    auto st = db_->prepare("SELECT ai_windows_reserved, updated_at FROM ocr_jobs WHERE job_id=?1");
    EXPECT_TRUE(st && st->bind_text(1, job_id_));
    EXPECT_TRUE(st->step().value_or(false));
    return {st->read_int(0).value_or(-1), st->read_int(1).value_or(-1)};
  }

  kovrin::testing::TempDir dir_;
  std::optional<Connection> db_;
  std::string job_id_;
};

TEST_F(ExtraAiWindows, TheChargeIsCappedAtTheBudget) {
  struct Case {
    std::int64_t reserved, max;
    std::uint32_t extra;
    std::int64_t want_reserved;
    bool want_whole;
  };
  const std::vector<Case> cases = {
      {38, 40, 5, 40, false},
      {38, 40, 2, 40, true},
      {10, 40, 3, 13, true},
      {40, 40, 1, 40, false},
  };
  for (const Case& c : cases) {
    set_budget(c.reserved, c.max);
    auto whole = record_extra_ai_windows(*db_, job_id_, c.extra);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, c.want_whole) << c.reserved << "+" << c.extra;
    EXPECT_EQ(row().first, c.want_reserved) << c.reserved << "+" << c.extra;
    EXPECT_GT(row().second, 1);  // updated_at written
    EXPECT_FALSE(in_transaction(*db_));
  }
}

TEST_F(ExtraAiWindows, NoExtraCallsTouchNothingEvenForAMissingJob) {
  set_budget(5, 40);
  // Inside an open transaction a BEGIN IMMEDIATE would fail: none must be started.
  ASSERT_TRUE(db_->execute_batch("BEGIN"));
  auto whole = record_extra_ai_windows(*db_, "no-such-job", 0);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole);
  ASSERT_TRUE(db_->execute_batch("COMMIT"));
  EXPECT_EQ(row(), std::make_pair(std::int64_t{5}, std::int64_t{1}));
}

TEST_F(ExtraAiWindows, AMissingJobFailsWithTheDatabaseTextAndLeavesRowsAlone) {
  set_budget(5, 40);
  auto whole = record_extra_ai_windows(*db_, "no-such-job", 3);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "OCR job 数据库操作失败：Query returned no rows");
  EXPECT_FALSE(in_transaction(*db_));
  EXPECT_EQ(row(), std::make_pair(std::int64_t{5}, std::int64_t{1}));
}

TEST(OcrErrorFromAiSplitError, StripsEachLeadingPrefixOnce) {
  struct Case {
    std::string text, want_message;
  };
  const std::vector<Case> cases = {
      {"E-CMD-IMPORT-AI_SPLIT: AI 拆区块失败：E-EXT-AI-429: 请求过多", "E-EXT-AI-429: 请求过多"},
      {"窗口 3 的回复不是 JSON", "窗口 3 的回复不是 JSON"},
      {"AI 拆区块失败：窗口超时", "窗口超时"},
      {"E-CMD-IMPORT-AI_SPLIT: ", ""},
      {"前文 E-CMD-IMPORT-AI_SPLIT: 后文", "前文 E-CMD-IMPORT-AI_SPLIT: 后文"},
      {"E-CMD-IMPORT-AI_SPLIT: E-CMD-IMPORT-AI_SPLIT: x", "E-CMD-IMPORT-AI_SPLIT: x"},
      {"AI 拆区块失败：AI 拆区块失败：x", "AI 拆区块失败：x"},
  };
  for (const Case& c : cases) {
    const OcrError e = ocr_error_from_ai_split_error(app_error_from_message(c.text));
    EXPECT_EQ(e, (OcrError{OcrErrorKind::AiSplit, c.want_message})) << c.text;
  }
  EXPECT_EQ(ocr_error_text(ocr_error_from_ai_split_error(app_error_from_message(
                "E-CMD-IMPORT-AI_SPLIT: AI 拆区块失败：E-EXT-AI-429: 请求过多"))),
            "AI 拆区块失败：E-EXT-AI-429: 请求过多");
}

}  // namespace
}  // namespace kovrin::app
