/*
 * Tests a SQLite store of OCR jobs and their pages, from opening and upgrading the database to
 * creating, claiming, finishing, resetting and listing. The store is driven through its own
 * connection, while the sqlite command line sets up and reads the same file from outside, so the
 * assertions see committed state. Creation takes its time from the fake clock in the fixture;
 * claims, finishes and resets are handed theirs as an argument. Job status follows the page rows,
 * and a lease token decides who may write a page. The last tests use real lock holders and forked
 * processes.
 */
#include "app/ocr_jobs/ocr_job_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/ocr_jobs/testing/sqlite_cli.hpp"
#include "base/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

using test_support::ocr_jobs_db_path;
using test_support::sqlite_cli;

// In seconds, like the time columns of the tables. The fake clock is set to this times 1000, and a
// job created under it reads back with created_at equal to this value.
constexpr std::int64_t kNow = 1700000000;

// Each test gets a new instance, and so its own folder, database and clock. Nothing a test writes
// through the command line can reach another test.
class OcrJobStore : public ::testing::Test {
 protected:
  Connection open() {
    auto db = open_ocr_jobs_db(dir.path());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }
  // Runs outside the connection under test, so it cannot see rows of a transaction that is still
  // open. Statements that succeed without output return an empty string, and an SQL error comes
  // back as text, which is why set-up statements are compared with "".
  std::string cli(std::string_view sql) { return sqlite_cli(ocr_jobs_db_path(dir.path()), sql); }
  // Creates through the same call that resumes, so a hash that already has an unfinished job would
  // give back that job. Tests that need several jobs pass a different hash for each.
  OcrJobRow create(Connection& db, std::string hash, std::uint32_t pages,
                   std::uint32_t windows = 40) {
    auto job = create_or_resume_ocr_job(db, {std::move(hash), "snap", "mineru", pages}, windows);
    EXPECT_TRUE(job) << job.error();
    return *job;
  }
  kovrin::testing::TempDir dir;
  ScopedFakeClock clock{kNow * 1000};
};

// Compared character by character with what .schema prints, so spacing and column order count too.
// The unique index is partial: it leaves out 'completed', which lets one document have many
// completed jobs but a single job in the four listed states. SQLite adds sqlite_sequence by itself
// because of the AUTOINCREMENT column.
constexpr std::string_view kSchema = R"(CREATE TABLE schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE ocr_jobs (
  job_id TEXT PRIMARY KEY,
  document_hash TEXT NOT NULL,
  snapshot_ref TEXT NOT NULL,
  provider_ident TEXT NOT NULL,
  total_pages INTEGER NOT NULL,
  batch_size INTEGER NOT NULL,
  max_ai_windows INTEGER NOT NULL DEFAULT 40,
  ai_windows_reserved INTEGER NOT NULL DEFAULT 0,
  answer_verifications_reserved INTEGER NOT NULL DEFAULT 0,
  ocr_lease_token TEXT,
  ocr_lease_until INTEGER,
  runner_lease_token TEXT,
  runner_lease_until INTEGER,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX i_ocr_jobs_unfinished_hash
  ON ocr_jobs(document_hash)
  WHERE status IN ('pending', 'processing', 'completed_with_errors', 'failed');
CREATE TABLE ocr_pages (
  job_id TEXT NOT NULL REFERENCES ocr_jobs(job_id) ON DELETE CASCADE,
  page_index INTEGER NOT NULL,
  page_hash TEXT,
  status TEXT NOT NULL,
  lease_until INTEGER,
  lease_token TEXT,
  seam_keys_json TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error_code TEXT,
  last_error_message TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(job_id, page_index)
);
CREATE TABLE ocr_usage_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  page_index INTEGER NOT NULL,
  provider_ident TEXT NOT NULL,
  execution TEXT NOT NULL,
  units REAL NOT NULL,
  cost_cny REAL NOT NULL,
  succeeded INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE sqlite_sequence(name,seq);
)";

// The connection is closed at the end of each inner block, so the second open meets a finished
// database and must leave its schema as it was. WAL mode is stored in the database file, which is
// why a separate process can read it back.
TEST_F(OcrJobStore, OpenMakesTheSchemaAndTheFolderAndIsIdempotent) {
  { auto db = open(); }
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".index"));
  const std::string first = cli(".schema");
  EXPECT_EQ(first, kSchema);
  EXPECT_EQ(cli("PRAGMA journal_mode;"), "wal\n");
  { auto db = open(); }
  EXPECT_EQ(cli(".schema"), first);
}

// The tables made here lack the lease, budget and seam columns. Opening has to add them without
// losing the job and the page already stored.
TEST_F(OcrJobStore, OldDatabaseGainsTheLateColumnsAndKeepsItsRows) {
  std::filesystem::create_directories(dir.path() / ".index");
  const std::string made = cli(
      "CREATE TABLE ocr_jobs (job_id TEXT PRIMARY KEY, document_hash TEXT NOT NULL, "
      "snapshot_ref TEXT NOT NULL, provider_ident TEXT NOT NULL, total_pages INTEGER NOT NULL, "
      "batch_size INTEGER NOT NULL, status TEXT NOT NULL, created_at INTEGER NOT NULL, "
      "updated_at INTEGER NOT NULL);"
      "CREATE TABLE ocr_pages (job_id TEXT NOT NULL, page_index INTEGER NOT NULL, page_hash TEXT, "
      "status TEXT NOT NULL, lease_until INTEGER, attempts INTEGER NOT NULL DEFAULT 0, "
      "last_error_code TEXT, last_error_message TEXT, created_at INTEGER NOT NULL, "
      "updated_at INTEGER NOT NULL, PRIMARY KEY(job_id, page_index));"
      "INSERT INTO ocr_jobs VALUES ('old', 'h', 's', 'p', 2, 10, 'processing', 1, 2);"
      "INSERT INTO ocr_pages (job_id, page_index, status, created_at, updated_at) "
      "VALUES ('old', 0, 'pending', 1, 1);");
  ASSERT_EQ(made, "");
  auto db = open();
  // Added columns stand after updated_at, because SQLite appends a new column at the end of the
  // table. An upgraded table therefore has another column order than a new one, and code that
  // relied on column positions would read the wrong values from it.
  EXPECT_EQ(cli("SELECT group_concat(name, ',') FROM pragma_table_info('ocr_jobs');"),
            "job_id,document_hash,snapshot_ref,provider_ident,total_pages,batch_size,status,"
            "created_at,updated_at,max_ai_windows,ai_windows_reserved,"
            "answer_verifications_reserved,ocr_lease_token,ocr_lease_until,runner_lease_token,"
            "runner_lease_until\n");
  EXPECT_EQ(cli("SELECT group_concat(name, ',') FROM pragma_table_info('ocr_pages');"),
            "job_id,page_index,page_hash,status,lease_until,attempts,last_error_code,"
            "last_error_message,created_at,updated_at,lease_token,seam_keys_json\n");
  auto job = get_ocr_job(db, "old");
  ASSERT_TRUE(job && *job) << (job ? "none" : job.error());
  // The old row never had these values, so it takes the column defaults: a budget of 40 windows
  // and nothing reserved. The nullable lease and seam columns read as NULL further down.
  EXPECT_EQ((*job)->max_ai_windows, 40u);
  EXPECT_EQ((*job)->ai_windows_reserved, 0u);
  EXPECT_EQ((*job)->answer_verifications_reserved, 0u);
  EXPECT_EQ((*job)->status, OcrJobStatus::Processing);
  EXPECT_EQ(cli("SELECT quote(ocr_lease_token), quote(runner_lease_until) FROM ocr_jobs;"
                "SELECT quote(lease_token), quote(seam_keys_json) FROM ocr_pages;"),
            "NULL|NULL\nNULL|NULL\n");
}

// Goes straight to the tables, so it is the index that is tested and not the creation code. Job a
// is completed and stays outside the index, b takes the place for hash h as failed, c collides
// with b, and d passes because it is completed again.
TEST_F(OcrJobStore, OneUnfinishedJobPerHash) {
  auto db = open();
  const std::string ins =
      "INSERT INTO ocr_jobs (job_id, document_hash, snapshot_ref, provider_ident, total_pages, "
      "batch_size, status, created_at, updated_at) VALUES ";
  EXPECT_EQ(cli(ins + "('a', 'h', 's', 'p', 1, 10, 'completed', 1, 1);"), "");
  EXPECT_EQ(cli(ins + "('b', 'h', 's', 'p', 1, 10, 'failed', 1, 1);"), "");
  EXPECT_NE(cli(ins + "('c', 'h', 's', 'p', 1, 10, 'pending', 1, 1);").find("UNIQUE constraint"),
            std::string::npos);
  EXPECT_EQ(cli(ins + "('d', 'h', 's', 'p', 1, 10, 'completed', 1, 1);"), "");
}

// SQLite integers have 64 bits, while the rows handed out use narrower unsigned fields. Reading
// must refuse a value outside that range instead of cutting it down: 4294967296 is 2^32 and would
// become 0 in 32 bits.
TEST_F(OcrJobStore, JobRowsThatDoNotFitAreRefused) {
  auto db = open();
  struct Case {
    std::string values;
    std::string error;
  };
  // The status match is case-sensitive, so 'Pending' is unknown. The last case has two faults and
  // expects the one about the page count, which fixes that this number is checked before the
  // status.
  const Case cases[] = {
      {"-1, 10, 40, 0, 0, 'pending'", "OCR 任务页数无效"},
      {"1, 4294967296, 40, 0, 0, 'pending'", "OCR 任务批大小无效"},
      {"1, 10, -5, 0, 0, 'pending'", "OCR 任务 AI 窗口预算无效"},
      {"1, 10, 40, 4294967296, 0, 'pending'", "OCR 任务已预留 AI 窗口数无效"},
      {"1, 10, 40, 0, -1, 'pending'", "OCR 任务已预留答案核验数无效"},
      {"1, 10, 40, 0, 0, 'Pending'", "未知 OCR 任务状态：Pending"},
      {"-1, 10, 40, 0, 0, 'bogus'", "OCR 任务页数无效"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The id also serves as the document hash. With one shared hash the second pending row would
    // already break the unique index and never reach the reading code.
    const std::string id = "j" + std::to_string(n++);
    ASSERT_EQ(cli("INSERT INTO ocr_jobs (job_id, document_hash, snapshot_ref, provider_ident, "
                  "total_pages, batch_size, max_ai_windows, ai_windows_reserved, "
                  "answer_verifications_reserved, status, created_at, updated_at) VALUES ('" +
                  id + "', '" + id + "', 's', 'p', " + c.values + ", 1, 1);"),
              "");
    // A row that does not fit is an error, which differs from a job that is not there: that would
    // be a successful result holding an empty optional.
    auto job = get_ocr_job(db, id);
    ASSERT_FALSE(job) << c.values;
    EXPECT_EQ(job.error(), c.error);
  }
}

TEST_F(OcrJobStore, CreateMakesPendingPagesAndResumesUnfinishedJobs) {
  auto db = open();
  OcrJobRow job = create(db, "h1", 3, 7);
  EXPECT_EQ(job.job_id.size(), 13u);
  EXPECT_EQ(job.batch_size, 10u);
  EXPECT_EQ(job.max_ai_windows, 7u);
  EXPECT_EQ(job.status, OcrJobStatus::Pending);
  EXPECT_EQ(job.created_at, kNow);
  EXPECT_EQ(
      cli("SELECT page_index, status, attempts, quote(lease_token) FROM ocr_pages ORDER BY 1;"),
      "0|pending|0|NULL\n1|pending|0|NULL\n2|pending|0|NULL\n");
  // The row returned by the creation must equal the one read back, so a caller can go on with it
  // without another read.
  auto got = get_ocr_job(db, job.job_id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, job);

  // An unfinished job comes back unchanged, whatever the new request says; its budget is not
  // looked at either.
  ASSERT_EQ(cli("UPDATE ocr_jobs SET status='completed_with_errors';"), "");
  // The request asks for 9 pages, another provider and a budget of 0, which would be refused for a
  // new job. The stored 3 pages and "mineru" come back, so a caller has to use the returned row
  // and not its own request.
  auto again = create_or_resume_ocr_job(db, {"h1", "other", "mathpix", 9}, 0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->job_id, job.job_id);
  EXPECT_EQ(again->total_pages, 3u);
  EXPECT_EQ(again->provider_ident, "mineru");
  EXPECT_EQ(again->status, OcrJobStatus::CompletedWithErrors);

  // A completed job is never resumed.
  ASSERT_EQ(cli("UPDATE ocr_jobs SET status='completed';"), "");
  OcrJobRow fresh = create(db, "h1", 2);
  EXPECT_NE(fresh.job_id, job.job_id);
  // The 3 pages of the completed job stay beside the 2 pages of the new one, which makes 5.
  EXPECT_EQ(cli("SELECT count(*) FROM ocr_pages;"), "5\n");
}

TEST_F(OcrJobStore, BudgetIsCheckedOnlyForNewJobs) {
  auto db = open();
  // The two values just outside the range 1 to 400; both ends of the range are accepted below.
  for (std::uint32_t bad : {0u, 401u}) {
    auto job = create_or_resume_ocr_job(db, {"b", "s", "p", 1}, bad);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error(), "AI 窗口预算必须在 1–400 之间，收到 " + std::to_string(bad));
  }
  EXPECT_EQ(cli("SELECT count(*) FROM ocr_jobs;"), "0\n");
  EXPECT_EQ(create(db, "b1", 1, 1).max_ai_windows, 1u);
  EXPECT_EQ(create(db, "b400", 1, 400).max_ai_windows, 400u);
}

TEST_F(OcrJobStore, ClockAtTheEpochCreatesNothing) {
  auto db = open();
  // A clock reading of zero is treated as a failure and not as a time. The call must return before
  // anything is stored and without leaving a transaction open on the connection.
  clock.set(0);
  auto job = create_or_resume_ocr_job(db, {"c", "s", "p", 1}, 40);
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().starts_with("E-CMD-OCR-CLOCK: ")) << job.error();
  EXPECT_FALSE(in_transaction(db));
  EXPECT_EQ(cli("SELECT count(*) FROM ocr_jobs;"), "0\n");
}

// A statement failing inside the creation leaves neither the job nor any of its pages.
TEST_F(OcrJobStore, FailedCreationIsRolledBack) {
  auto db = open();
  // The trigger aborts the row of page 1 alone, so creating a job of three pages fails among its
  // page inserts. Its text 'refused' comes back behind the store's own prefix.
  ASSERT_EQ(cli("CREATE TRIGGER no_second BEFORE INSERT ON ocr_pages WHEN NEW.page_index=1 "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  auto job = create_or_resume_ocr_job(db, {"t", "s", "p", 3}, 40);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "OCR job 数据库操作失败：refused");
  // A transaction left open here would make the next BEGIN on this connection fail.
  EXPECT_FALSE(in_transaction(db));
  EXPECT_EQ(cli("SELECT count(*) FROM ocr_jobs; SELECT count(*) FROM ocr_pages;"), "0\n0\n");
}

// A claim has three outcomes: an error, an empty optional when some page cannot be had, or a claim
// holding the token. Being refused is a normal answer, so callers must look at both layers.
TEST_F(OcrJobStore, ClaimsAreAllOrNothing) {
  auto db = open();
  OcrJobRow job = create(db, "h", 3);
  // An empty page list succeeds with an empty token and needs no lease.
  auto empty = claim_ocr_page(db, job.job_id, {}, kNow);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, (OcrPageClaim{job.job_id, {}, ""}));
  ASSERT_EQ(cli("UPDATE ocr_pages SET status='completed' WHERE page_index=2;"), "");
  const std::string before = cli("SELECT * FROM ocr_pages ORDER BY page_index;");
  // Each group holds a page that could be claimed alone, together with a reason to refuse: page 0
  // named twice, page 3 which does not exist, and page 2 which is completed. Comparing whole rows
  // shows that the good page keeps its old status, lease and attempts.
  for (std::vector<std::uint32_t> pages :
       {std::vector<std::uint32_t>{0, 0}, std::vector<std::uint32_t>{0, 3},
        std::vector<std::uint32_t>{1, 2}}) {
    auto claim = claim_ocr_page(db, job.job_id, pages, kNow);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_FALSE(*claim);
    EXPECT_FALSE(in_transaction(db));
    EXPECT_EQ(cli("SELECT * FROM ocr_pages ORDER BY page_index;"), before);
  }
  auto claim = claim_ocr_page(db, job.job_id, {1, 0}, kNow);
  ASSERT_TRUE(claim && *claim);
  // The claim keeps the order in which the pages were asked for and does not sort them.
  EXPECT_EQ((*claim)->page_indices, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ((*claim)->lease_token.size(), 13u);
  // The lease end is the given time plus 1800 seconds: 1700000000 + 1800 = 1700001800. Both pages
  // share one token, each counts one attempt, and the job moves to processing along with them.
  EXPECT_EQ(cli("SELECT page_index, status, lease_until, attempts, lease_token = '" +
                (*claim)->lease_token +
                "' FROM ocr_pages WHERE page_index < 2 ORDER BY 1;"
                "SELECT status FROM ocr_jobs;"),
            "0|processing|1700001800|1|1\n1|processing|1700001800|1|1\nprocessing\n");
  // Held while the lease end is not before now; claimable by anyone one second later.
  auto busy = claim_ocr_page(db, job.job_id, {0}, kNow + 1800);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  auto taken = claim_ocr_page(db, job.job_id, {0}, kNow + 1801);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(cli("SELECT attempts FROM ocr_pages WHERE page_index=0;"), "2\n");
  // Adding 1800 to INT64_MAX - 100 does not fit into 64 bits. This is reported as an error,
  // because a wrapped lease end would lie far in the past and leave the page open to others at
  // once.
  auto overflow = claim_ocr_page(db, job.job_id, {1}, INT64_MAX - 100);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "OCR 页面租约时间溢出");
}

// The token, not the clock, decides whether a finish may write. Two workers whose leases overlap
// in this way cannot overwrite each other's results.
TEST_F(OcrJobStore, FinishWritesTheGroupOnlyUnderItsToken) {
  auto db = open();
  OcrJobRow job = create(db, "h", 2);
  auto claim = claim_ocr_page(db, job.job_id, {0, 1}, kNow);
  ASSERT_TRUE(claim && *claim);
  // Another worker re-claims page 1 after the lease ran out: the stale finish writes nothing.
  auto other = claim_ocr_page(db, job.job_id, {1}, kNow + 1801);
  ASSERT_TRUE(other && *other);
  const std::string before = cli("SELECT * FROM ocr_pages ORDER BY page_index;");
  OcrSeamKeys seams{{0, {"k1", "k2"}}};
  // Page 0 still carries the token of this claim, but page 1 has been taken over. The whole group
  // is refused, so page 0 is not written either.
  auto stale = finish_ocr_page(db, **claim, kNow + 1802, "completed", {}, {}, seams);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "OCR 页组 lease 已失效，未写入过期 worker 结果");
  EXPECT_FALSE(in_transaction(db));
  EXPECT_EQ(cli("SELECT * FROM ocr_pages ORDER BY page_index;"), before);

  auto again = claim_ocr_page(db, job.job_id, {0}, kNow + 1802);
  ASSERT_TRUE(again && *again);
  // A claim without pages finishes successfully and touches no page: the two finishes after it
  // still find their tokens in place.
  OcrPageClaim both{job.job_id, {}, ""};
  ASSERT_TRUE(finish_ocr_page(db, both, kNow, "failed", {}, {}, {}));
  ASSERT_TRUE(finish_ocr_page(db, **again, kNow + 1803, "completed", {}, {}, seams));
  ASSERT_TRUE(
      finish_ocr_page(db, **other, kNow + 1804, "failed", "E-CMD-OCR-STAGE", "坏了", std::nullopt));
  // Both pages were claimed twice, hence 2 attempts each. Finishing clears token and lease end, an
  // absent seam map is stored as NULL, and the job takes the time of the last finish, 1700000000 +
  // 1804.
  EXPECT_EQ(cli("SELECT page_index, status, quote(lease_token), quote(lease_until), attempts, "
                "quote(seam_keys_json), quote(last_error_code), quote(last_error_message) "
                "FROM ocr_pages ORDER BY 1; SELECT status, updated_at FROM ocr_jobs;"),
            "0|completed|NULL|NULL|2|'[\"k1\",\"k2\"]'|NULL|NULL\n"
            "1|failed|NULL|NULL|2|NULL|'E-CMD-OCR-STAGE'|'坏了'\n"
            "completed_with_errors|1700001804\n");
  // A map without an entry for a page stores an empty list for it.
  ASSERT_TRUE(reset_failed_ocr_page(db, job.job_id, 1, kNow + 1805));
  auto third = claim_ocr_page(db, job.job_id, {1}, kNow + 1806);
  ASSERT_TRUE(third && *third);
  ASSERT_TRUE(finish_ocr_page(db, **third, kNow + 1807, "completed", {}, {}, OcrSeamKeys{}));
  // An empty list says that the page was finished with no seam keys, which stays distinct from the
  // NULL stored when no map was given. With page 1 completed too, the job changes from
  // completed_with_errors to completed.
  EXPECT_EQ(cli("SELECT seam_keys_json FROM ocr_pages WHERE page_index=1; "
                "SELECT status FROM ocr_jobs;"),
            "[]\ncompleted\n");
}

// A failed page is claimed again without a reset; its error stays until the page is finished.
TEST_F(OcrJobStore, FailedPagesAreClaimedWithTheirErrorKept) {
  auto db = open();
  OcrJobRow job = create(db, "f", 1);
  // Two attempts are already on record, so the claim below must count on to 3 and not start again.
  ASSERT_EQ(cli("UPDATE ocr_pages SET status='failed', attempts=2, last_error_code='E-OLD', "
                "last_error_message='old';"),
            "");
  auto claim = claim_ocr_page(db, job.job_id, {0}, kNow);
  ASSERT_TRUE(claim && *claim);
  EXPECT_EQ(cli("SELECT status, attempts, last_error_code, last_error_message FROM ocr_pages;"),
            "processing|3|E-OLD|old\n");
  ASSERT_TRUE(finish_ocr_page(db, **claim, kNow, "completed", {}, {}, OcrSeamKeys{}));
  EXPECT_EQ(cli("SELECT status, attempts, quote(last_error_code) FROM ocr_pages;"),
            "completed|3|NULL\n");
}

// The page rows are changed from outside, which leaves the job row behind. The refresh must work
// out the status from the pages alone.
TEST_F(OcrJobStore, StatusFollowsThePages) {
  auto db = open();
  struct Case {
    std::vector<std::string> pages;
    std::string status;
  };
  // One page that is neither completed nor failed keeps the job processing, even beside a failed
  // one. Once all pages have ended, a single failure is enough for completed_with_errors.
  const Case cases[] = {
      {{}, "processing"},  // no page rows: the sums are 0, not NULL
      {{"completed", "completed"}, "completed"},
      {{"failed", "failed"}, "completed_with_errors"},
      {{"failed", "completed"}, "completed_with_errors"},
      {{"failed", "pending"}, "processing"},
      {{"completed", "processing"}, "processing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The running number gives each case its own hash. With a shared one, a case that ended
    // unfinished would be resumed by the next, with the wrong number of pages.
    OcrJobRow job =
        create(db, "s" + std::to_string(n++), static_cast<std::uint32_t>(c.pages.size()));
    for (std::size_t i = 0; i < c.pages.size(); ++i)
      ASSERT_EQ(cli("UPDATE ocr_pages SET status='" + c.pages[i] + "' WHERE job_id='" + job.job_id +
                    "' AND page_index=" + std::to_string(i) + ";"),
                "");
    auto r = refresh_ocr_job_status(db, job.job_id, kNow + 5);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(
        cli("SELECT status || ' ' || updated_at FROM ocr_jobs WHERE job_id='" + job.job_id + "';"),
        c.status + " 1700000005\n")
        << c.pages.size();
  }
}

TEST_F(OcrJobStore, ResetPutsOnlyFailedPagesBack) {
  auto db = open();
  OcrJobRow job = create(db, "r", 2);
  ASSERT_EQ(cli("UPDATE ocr_pages SET status='completed', seam_keys_json='[]' WHERE page_index=0;"
                "UPDATE ocr_pages SET status='failed', attempts=3, last_error_code='E', "
                "last_error_message='m', seam_keys_json='[\"x\"]' WHERE page_index=1;"
                "UPDATE ocr_jobs SET status='completed_with_errors';"),
            "");
  // Resetting a page that has not failed reports success but changes nothing: the page keeps its
  // seam keys and the job its status.
  ASSERT_TRUE(reset_failed_ocr_page(db, job.job_id, 0, kNow + 1));
  EXPECT_EQ(cli("SELECT status, seam_keys_json FROM ocr_pages WHERE page_index=0;"
                "SELECT status FROM ocr_jobs;"),
            "completed|[]\ncompleted_with_errors\n");
  ASSERT_TRUE(reset_failed_ocr_page(db, job.job_id, 1, kNow + 2));
  // The reset removes the error and the old seam keys but keeps the 3 attempts, so the count
  // covers the page's whole history. The job goes back to processing because one of its pages is
  // open again.
  EXPECT_EQ(cli("SELECT status, attempts, quote(last_error_code), quote(last_error_message), "
                "quote(seam_keys_json), updated_at FROM ocr_pages WHERE page_index=1;"
                "SELECT status FROM ocr_jobs;"),
            "pending|3|NULL|NULL|NULL|1700000002\nprocessing\n");
}

TEST_F(OcrJobStore, ListingsReadThePageRows) {
  auto db = open();
  OcrJobRow a = create(db, "la", 3);
  OcrJobRow b = create(db, "lb", 1);
  // Leaves pages 0 and 2 of the first job and the one page of the second as failed. Page 1 is
  // completed and must appear in neither listing.
  ASSERT_EQ(cli("UPDATE ocr_pages SET status='completed' WHERE page_index=1;"
                "UPDATE ocr_pages SET status='failed', last_error_code='E-X', page_hash='ph' "
                "WHERE page_index IN (0, 2) OR job_id='" +
                b.job_id + "';"),
            "");
  auto unfinished = list_unfinished_ocr_pages(db, a.job_id);
  ASSERT_TRUE(unfinished) << unfinished.error();
  ASSERT_EQ(unfinished->size(), 2u);
  // Compares the whole row, so a column read into the wrong field would show here.
  EXPECT_EQ((*unfinished)[0], (OcrPageRow{a.job_id, 0, "ph", OcrPageStatus::Failed, std::nullopt, 0,
                                          "E-X", std::nullopt, kNow, kNow}));
  EXPECT_EQ((*unfinished)[1].page_index, 2u);
  auto failed = list_failed_ocr_pages(db);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 3u);
  std::vector<std::pair<std::string, std::uint32_t>> got, want{{a.job_id, 0}, {a.job_id, 2}};
  // The listing over all jobs is ordered by job id and then by page. Ids are generated, so the
  // test compares the two to find out whether the second job belongs before or after the first.
  want.insert(a.job_id < b.job_id ? want.end() : want.begin(), {b.job_id, 0});
  for (const auto& r : *failed) got.emplace_back(r.job_id, r.page_index);
  EXPECT_EQ(got, want);
}

// The inbox's calls: the failed pages listed and one put back on a connection of their own.
TEST_F(OcrJobStore, InboxCallsListAndRetryFailedPages) {
  auto db = open();
  OcrJobRow job = create(db, "ir", 2);
  ASSERT_EQ(cli("UPDATE ocr_pages SET status='failed', last_error_code='E-X' WHERE page_index=1;"),
            "");
  // Takes the library folder and not a connection, while the test's own connection stays open
  // beside it.
  auto failed = read_failed_ocr_pages(dir.path());
  ASSERT_TRUE(failed) << debug_app_error(failed.error());
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].page_index, 1u);
  auto retried = retry_failed_ocr_page(dir.path(), job.job_id, 1, kNow + 5);
  ASSERT_TRUE(retried) << debug_app_error(retried.error());
  EXPECT_EQ(cli("SELECT status, updated_at FROM ocr_pages WHERE page_index=1;"),
            "pending|1700000005\n");
  failed = read_failed_ocr_pages(dir.path());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->empty());
}

// A book that cannot be opened: the error is the one its text read back as, with that text whole.
TEST_F(OcrJobStore, InboxCallsAnswerTheBooksTextAsTheErrorItReadsAs) {
  kovrin::testing::TempDir other;
  {
    // A plain file where the .index folder belongs makes the opening fail, and this in the same
    // way on each of the calls below.
    std::ofstream blocker(other.path() / ".index");
    blocker << "not a folder";
  }
  auto opened = open_ocr_jobs_db(other.path());
  ASSERT_FALSE(opened);
  const std::string want = debug_app_error(app_error_from_message(opened.error()));
  EXPECT_NE(want.find("E-CMD-IO"), std::string::npos);
  auto failed = read_failed_ocr_pages(other.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(debug_app_error(failed.error()), want);
  // The job "j" does not exist, but the call fails on opening and never gets to look for it.
  auto retried = retry_failed_ocr_page(other.path(), "j", 0, kNow);
  ASSERT_FALSE(retried);
  EXPECT_EQ(debug_app_error(retried.error()), want);
  // Turning the error back into text must give the opening's message unchanged, so nothing is lost
  // on the way through the error type.
  EXPECT_EQ(coded_error_text(retried.error()), opened.error());
}

TEST_F(OcrJobStore, PageRowsAreValidatedInOrder) {
  auto db = open();
  OcrJobRow job = create(db, "v", 1);
  struct Case {
    std::string set;
    std::string error;
  };
  // The second case has a bad index and a bad status and expects the error about the index, which
  // fixes the order of the checks.
  const Case cases[] = {
      {"status='Pending'", "未知 OCR 页面状态：Pending"},
      {"page_index=-1, status='bogus'", "OCR 页面索引无效"},
      {"attempts=4294967296", "OCR 页面尝试次数无效"},
      {"page_index=4294967296", "OCR 页面索引无效"},
  };
  for (const auto& c : cases) {
    // The first UPDATE repairs what the previous case broke, so each case starts from a valid row.
    // Neither needs a WHERE, since the table holds a single page.
    ASSERT_EQ(cli("UPDATE ocr_pages SET page_index=0, status='pending', attempts=0;"
                  "UPDATE ocr_pages SET " +
                  c.set + ";"),
              "");
    auto rows = list_unfinished_ocr_pages(db, job.job_id);
    ASSERT_FALSE(rows) << c.set;
    EXPECT_EQ(rows.error(), c.error);
  }
  // An INTEGER column of an ordinary SQLite table keeps text that is not a number as text. Reading
  // created_at then fails as a database error and not with one of the range messages.
  ASSERT_EQ(cli("UPDATE ocr_pages SET page_index=0, status='pending', attempts=0, "
                "page_hash=NULL, created_at='x';"),
            "");
  auto typed = list_unfinished_ocr_pages(db, job.job_id);
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().starts_with("OCR job 数据库操作失败：")) << typed.error();
}

// The write lock of another program delays a creation up to the busy timeout; it does not fail.
// The other program says when it holds the lock and keeps it until it is let go, 300 ms after
// the creation began, so the creation meets the lock however late either process runs.
TEST_F(OcrJobStore, CreationWaitsForAnotherWriter) {
  { auto db = open(); }
  const auto db_path = ocr_jobs_db_path(dir.path());
  const std::filesystem::path held = dir.path() / "held", go = dir.path() / "go";
  // BEGIN IMMEDIATE takes the write lock before the shell command creates the marker file, so the
  // marker proves that the lock is held. The loop ends after 6000 rounds of 10 ms, about a minute,
  // so the process cannot hang for good if the go file never comes.
  std::thread holder([&] {
    sqlite_cli(db_path, "BEGIN IMMEDIATE;\n.shell touch '" + held.string() +
                            "'; i=0; while [ ! -e '" + go.string() +
                            "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\nCOMMIT;\n");
  });
  const bool taken = kovrin::testing::wait_until([&] { return std::filesystem::exists(held); });
  EXPECT_TRUE(taken) << "the other program never took the lock";
  if (!taken) {
    // The holder must be let go and joined before returning, because destroying a std::thread that
    // is still joinable ends the whole program.
    kovrin::testing::write_file(go, "");
    holder.join();
    return;
  }
  // Opened while the other program holds the write lock. The release waits for the flag set
  // further down, so opening a database that is already set up has to manage without that lock.
  auto db = open();
  std::atomic<bool> creating{false};
  std::thread release([&] {
    kovrin::testing::wait_until([&] { return creating.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kovrin::testing::write_file(go, "");
  });
  creating = true;
  auto job = create_or_resume_ocr_job(db, {"w", "s", "p", 1}, 40);
  // Both threads are joined before the assertion, which returns from the function when it fails.
  release.join();
  holder.join();
  ASSERT_TRUE(job) << job.error();
}

// Opening waits for a program that holds the database exclusively, from the first pragma on.
TEST_F(OcrJobStore, OpeningWaitsForAnExclusiveHolder) {
  { auto db = open(); }
  const auto db_path = ocr_jobs_db_path(dir.path());
  std::thread holder([&] {
    // In WAL mode BEGIN EXCLUSIVE alone still lets others read. The exclusive locking mode is what
    // shuts out a second connection entirely.
    sqlite_cli(db_path,
               "PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\n.shell sleep 1\nCOMMIT;\n");
  });
  // Gives the holder time to take its lock. It sleeps for one second, so the opening has to wait
  // for roughly the remaining 600 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto db = open_ocr_jobs_db(dir.path());
  holder.join();
  EXPECT_TRUE(db) << db.error();
}

// Two processes creating the job of one document at once end up with one job.
TEST_F(OcrJobStore, RacingProcessesLeaveOneJob) {
  { auto db = open(); }
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    // The connection above is closed before the fork, since a SQLite connection must not be
    // carried into a child process. Each child opens its own.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = open_ocr_jobs_db(dir.path());
      if (!db) {
        ::fprintf(stderr, "open: %s\n", db.error().c_str());
        ::_exit(1);
      }
      auto job = create_or_resume_ocr_job(*db, {"race", "s", "p", 5}, 40);
      // _exit skips the destructors and the rest of the test run, which belong to the parent. All
      // eight children must succeed: those that come too late get the job already created instead
      // of an error.
      if (!job) ::fprintf(stderr, "create: %s\n", job.error().c_str());
      ::_exit(job ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(cli("SELECT count(*) FROM ocr_jobs; SELECT count(*) FROM ocr_pages;"), "1\n5\n");
}

}  // namespace
}  // namespace kovrin::app
