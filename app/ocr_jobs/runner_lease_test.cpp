/*
 * Checks when a runner lease can be renewed and that it is released on leaving scope, by comparing
 * the job row before and after. The fixture writes leases straight into the database, as a
 * competing runner would, while the code under test works through its own connection. A fake clock
 * places the renewals at the exact end of a lease and just past it.
 */
#include "app/ocr_jobs/runner_lease.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/ocr_jobs/ocr_clock.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/ocr_jobs/testing/sqlite_cli.hpp"
#include "base/clock.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using test_support::ocr_jobs_db_path;
using test_support::sqlite_cli;

constexpr std::int64_t kNow = 1700000000;
constexpr std::string_view kLost =
    "OCR 识别失败：E-CMD-OCR-RUNNER-LEASE-LOST: 分页 runner lease 已失效，未写入任何后续候选";

std::string detail(const AppError& e) { return std::get<AppError::External>(e.value).detail; }

class RunnerLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_ocr_jobs_db(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(std::move(*opened));
    auto made = create_or_resume_ocr_job(*db, {"h", "s", "p", 1}, 40);
    ASSERT_TRUE(made);
    job_id = made->job_id;
    take("A", kNow + 1800);
  }
  // Sets `updated_at` to 7, a value no renewal would write here, so a later change of it shows
  // that a renewal took place. Without a WHERE it relies on the single job of the fixture.
  void take(std::string_view token, std::int64_t until) {
    ASSERT_EQ(cli("UPDATE ocr_jobs SET runner_lease_token='" + std::string(token) +
                  "', runner_lease_until=" + std::to_string(until) + ", updated_at=7;"),
              "");
  }
  std::string lease_row() {
    return cli(
        "SELECT quote(runner_lease_token), quote(runner_lease_until), updated_at FROM "
        "ocr_jobs;");
  }
  std::string cli(std::string_view sql) { return sqlite_cli(ocr_jobs_db_path(dir.path()), sql); }

  kovrin::testing::TempDir dir;
  ScopedFakeClock clock{kNow * 1000};
  std::optional<Connection> db;
  std::string job_id;
};

// The first renewal comes exactly at the end, 1700001800, and moves it to 1700003600. The second
// comes at 1700003601, one second late, and must leave the row as it was.
TEST_F(RunnerLeaseTest, RenewedWhileItsEndIsNotBeforeNow) {
  RunnerLease lease(*db, job_id, "A");
  clock.set((kNow + 1800) * 1000);
  ASSERT_TRUE(renew_runner_lease(lease));
  EXPECT_EQ(lease_row(), "'A'|1700003600|1700001800\n");
  clock.set((kNow + 3601) * 1000);
  auto lost = renew_runner_lease(lease);
  ASSERT_FALSE(lost);
  EXPECT_EQ(detail(lost.error()), kLost);
  EXPECT_EQ(std::get<AppError::External>(lost.error().value).code, "E-CMD-OCR-FAILED");
  EXPECT_EQ(lease_row(), "'A'|1700003600|1700001800\n");
}

// The inner scope ends with a release under token A, which must not clear the lease of B.
TEST_F(RunnerLeaseTest, ATakenOverLeaseIsLeftToItsNewHolder) {
  {
    RunnerLease lease(*db, job_id, "A");
    take("B", kNow + 5000);
    auto lost = renew_runner_lease(lease);
    ASSERT_FALSE(lost);
    EXPECT_EQ(detail(lost.error()), kLost);
  }
  EXPECT_EQ(lease_row(), "'B'|1700005000|7\n");
}

TEST_F(RunnerLeaseTest, ReleaseClearsAnExpiredLeaseOfItsToken) {
  take("A", 5);
  { RunnerLease lease(*db, job_id, "A"); }
  EXPECT_EQ(lease_row(), "NULL|NULL|7\n");
}

// The `updated_at` of 1700000000 proves that the renewal ran before the exit, and the two NULLs
// that the destructor then cleared the lease.
TEST_F(RunnerLeaseTest, ReleasedOnAnEarlyReturnAndOnUnwinding) {
  auto run = [&](bool fail_early) -> std::expected<void, AppError> {
    RunnerLease lease(*db, job_id, "A");
    if (auto r = renew_runner_lease(lease); !r) return r;
    if (fail_early) return std::unexpected(ocr_failed_app_error("early"));
    throw std::runtime_error("fault");
  };
  EXPECT_FALSE(run(true));
  EXPECT_EQ(lease_row(), "NULL|NULL|1700000000\n");
  take("A", kNow + 1800);
  EXPECT_THROW((void)run(false), std::runtime_error);
  EXPECT_EQ(lease_row(), "NULL|NULL|1700000000\n");
}

TEST_F(RunnerLeaseTest, ClockAndOverflowFailures) {
  RunnerLease lease(*db, job_id, "A");
  // The clock counts milliseconds, so now + 1800 s always fits; the texts are fixed.
  EXPECT_EQ(runner_lease_overflow_error(), "OCR 分页 runner 租约时间溢出");
  EXPECT_EQ(runner_renewal_overflow_error(), "OCR 分页 runner 续租时间溢出");
  // 500 ms is 0 in whole seconds, which counts as a clock standing at the epoch.
  clock.set(500);
  auto epoch = renew_runner_lease(lease);
  ASSERT_FALSE(epoch);
  EXPECT_EQ(detail(epoch.error()),
            "OCR 识别失败：E-CMD-OCR-CLOCK: 读取系统时间失败（时钟为 Unix 纪元起点）；系统时钟停在 "
            "1970-01-01 或更早，请校正系统时间后重试");
  clock.set(kNow * 1000);
}

}  // namespace
}  // namespace kovrin::app
