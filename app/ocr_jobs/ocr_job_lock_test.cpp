#include "app/ocr_jobs/ocr_job_lock.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/ocr_jobs/ocr_clock.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/ocr_jobs/testing/sqlite_cli.hpp"
#include "base/clock.hpp"
#include "base/os.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using test_support::ocr_jobs_db_path;
using test_support::sqlite_cli;

constexpr std::int64_t kNow = 1700000000;
constexpr std::string_view kHeld =
    "OCR 识别失败：E-CMD-OCR-RUNNER-LEASE: 此 OCR job 正在由另一个导入任务处理，请等它完成后再试";

std::string detail(const AppError& e) { return std::get<AppError::External>(e.value).detail; }
std::string code(const AppError& e) { return std::get<AppError::External>(e.value).code; }

class OcrJobLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_ocr_jobs_db(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(std::move(*opened));
    auto made = create_or_resume_ocr_job(*db, {"h", "s", "p", 3}, 40);
    ASSERT_TRUE(made) << made.error();
    job = *made;
  }
  void TearDown() override { set_ocr_job_lock_probe(nullptr); }
  std::string cli(std::string_view sql) { return sqlite_cli(ocr_jobs_db_path(dir.path()), sql); }
  std::string rows() { return cli("SELECT * FROM ocr_jobs; SELECT * FROM ocr_pages;"); }

  kovrin::testing::TempDir dir;
  ScopedFakeClock clock{kNow * 1000};
  std::optional<Connection> db;
  OcrJobRow job;
};

TEST_F(OcrJobLockTest, UnusableJobIdsAreRefusedBeforeAnyFolder) {
  for (std::string bad : {"", ".", "..", "a/b", "a\\b", "C:x"}) {
    auto lock = acquire_ocr_job_lock(dir.path(), bad);
    ASSERT_FALSE(lock) << bad;
    EXPECT_EQ(code(lock.error()), "E-CMD-OCR-FAILED");
    EXPECT_EQ(detail(lock.error()), "OCR 识别失败：OCR 页缓存 job id 非法") << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".index" / "ocr-job-locks"));
}

TEST_F(OcrJobLockTest, SecondRunInThisProcessIsRefusedAndTheFileStays) {
  const std::string before = rows();
  {
    auto first = acquire_ocr_job_lock(dir.path(), job.job_id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->mode(), OcrJobLockMode::FileLock);
    auto second = acquire_ocr_job_lock(dir.path(), job.job_id);
    ASSERT_FALSE(second);
    EXPECT_EQ(detail(second.error()), kHeld);
    EXPECT_TRUE(std::get<AppError::External>(second.error().value).retryable);
  }
  const auto file = dir.path() / ".index" / "ocr-job-locks" / (job.job_id + ".lock");
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  // The file left behind blocks nothing.
  auto again = acquire_ocr_job_lock(dir.path(), job.job_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mode(), OcrJobLockMode::FileLock);
  EXPECT_EQ(rows(), before);
}

TEST_F(OcrJobLockTest, APosixLockOfAnotherProcessIsSeen) {
  { auto made = acquire_ocr_job_lock(dir.path(), job.job_id); }
  const auto file = dir.path() / ".index" / "ocr-job-locks" / (job.job_id + ".lock");
  const std::string cmd = "python3 -c \"import fcntl,os,sys,time; f=open('" + file.string() +
                          "','r+'); fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB); "
                          "print(os.getpid(), flush=True); time.sleep(60)\"";
  FILE* holder = ::popen(cmd.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  int pid = 0;
  ASSERT_EQ(::fscanf(holder, "%d", &pid), 1);
  const std::string before = rows();
  auto lock = acquire_ocr_job_lock(dir.path(), job.job_id);
  ::kill(pid, SIGKILL);
  ::pclose(holder);
  ASSERT_FALSE(lock);
  EXPECT_EQ(detail(lock.error()), kHeld);
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(acquire_ocr_job_lock(dir.path(), job.job_id));
}

TEST_F(OcrJobLockTest, UnsupportedLockingWarnsOnceAndRecoversNothing) {
  set_ocr_job_lock_probe([](int) { return EOPNOTSUPP; });
  ASSERT_EQ(cli("UPDATE ocr_pages SET status='processing', lease_token='t', lease_until=1;"
                "UPDATE ocr_jobs SET runner_lease_token='r', runner_lease_until=1;"),
            "");
  const std::string before = rows();
  kovrin::testing::LogCapture logs;
  for (int run = 0; run < 3; ++run) {
    auto lock = acquire_ocr_job_lock(dir.path(), job.job_id);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->mode(), OcrJobLockMode::LeaseOnly);
    auto recovered = recover_ocr_job_leases(*db, *lock, kNow);
    ASSERT_TRUE(recovered);
    EXPECT_FALSE(*recovered);
  }
  EXPECT_EQ(rows(), before);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 3u);
  const std::string text = errno_text(EOPNOTSUPP);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].message,
            "文件系统不支持 OCR job 进程锁，降级为按租约到期判定（本进程后续同类情况只记 "
            "debug）：" +
                text);
  for (int i : {1, 2}) {
    EXPECT_EQ(records[i].level, LogLevel::Debug);
    EXPECT_EQ(records[i].message, "OCR job 进程锁降级为按租约到期判定：" + text);
  }
  for (const auto& r : records) {
    EXPECT_EQ(r.target, "kovrin_local_lib::ocr::jobs");
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].first, "job_id");
    EXPECT_TRUE(r.fields[0].second == job.job_id);
  }
}

// The lock file is never reached through a symbolic link, and the link's target is left alone.
TEST_F(OcrJobLockTest, ALinkedLockFileIsRefused) {
  const auto locks = dir.path() / ".index" / "ocr-job-locks";
  std::filesystem::create_directories(locks);
  kovrin::testing::write_file(dir.path() / "target", "keep");
  std::filesystem::create_symlink(dir.path() / "target", locks / (job.job_id + ".lock"));
  auto lock = acquire_ocr_job_lock(dir.path(), job.job_id);
  ASSERT_FALSE(lock);
  EXPECT_EQ(detail(lock.error()), "OCR 识别失败：获取 OCR job 进程锁失败：" + errno_text(ELOOP));
  EXPECT_EQ(kovrin::testing::read_file(dir.path() / "target"), "keep");
}

TEST_F(OcrJobLockTest, OtherLockFailuresStopTheRun) {
  set_ocr_job_lock_probe([](int) { return EIO; });
  auto lock = acquire_ocr_job_lock(dir.path(), job.job_id);
  ASSERT_FALSE(lock);
  EXPECT_EQ(detail(lock.error()), "OCR 识别失败：获取 OCR job 进程锁失败：" + errno_text(EIO));
}

TEST_F(OcrJobLockTest, RecoveryUnderTheLock) {
  auto lock = acquire_ocr_job_lock(dir.path(), job.job_id);
  ASSERT_TRUE(lock);
  // Nothing to clear: nothing changes, not even the status.
  ASSERT_EQ(cli("UPDATE ocr_jobs SET status='failed';"), "");
  const std::string before = rows();
  auto none = recover_ocr_job_leases(*db, *lock, kNow + 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(rows(), before);

  ASSERT_EQ(cli("UPDATE ocr_pages SET status='processing', lease_token='t', lease_until=" +
                std::to_string(kNow + 1000) +
                ", attempts=4, last_error_code='E', "
                "seam_keys_json='[]' WHERE page_index=1;"
                "UPDATE ocr_jobs SET ocr_lease_token='o', ocr_lease_until=5;"),
            "");
  auto some = recover_ocr_job_leases(*db, *lock, kNow + 9);
  ASSERT_TRUE(some) << some.error();
  EXPECT_TRUE(*some);
  EXPECT_EQ(cli("SELECT page_index, status, quote(lease_token), quote(lease_until), attempts, "
                "last_error_code, seam_keys_json, updated_at FROM ocr_pages WHERE page_index=1;"
                "SELECT quote(ocr_lease_token), quote(ocr_lease_until), quote(runner_lease_token), "
                "status, updated_at FROM ocr_jobs;"),
            "1|pending|NULL|NULL|4|E|[]|1700000009\nNULL|NULL|NULL|processing|1700000009\n");
}

// A run killed while it held the lock and its leases leaves them behind; the next run gets the
// lock at once (the dead process holds nothing) and clears them.
TEST_F(OcrJobLockTest, LeasesOfAKilledRunAreRecovered) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = acquire_ocr_job_lock(dir.path(), job.job_id);
    auto cdb = open_ocr_jobs_db(dir.path());
    bool ok = lock && cdb && claim_ocr_page(*cdb, job.job_id, {0, 2}, kNow).has_value() &&
              cdb->execute_batch(
                     "UPDATE ocr_jobs SET runner_lease_token='dead', "
                     "runner_lease_until=1700001800")
                  .has_value();
    char c = ok ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');
  auto busy = acquire_ocr_job_lock(dir.path(), job.job_id);
  EXPECT_FALSE(busy);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto lock = acquire_ocr_job_lock(dir.path(), job.job_id);
  ASSERT_TRUE(lock);
  auto recovered = recover_ocr_job_leases(*db, *lock, kNow + 60);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_TRUE(*recovered);
  EXPECT_EQ(cli("SELECT group_concat(status || ':' || attempts || ':' || quote(lease_token), ' ') "
                "FROM ocr_pages; SELECT quote(runner_lease_token), status FROM ocr_jobs;"),
            "pending:1:NULL pending:0:NULL pending:1:NULL\nNULL|processing\n");
}

}  // namespace
}  // namespace kovrin::app
