#include "app/ocr_jobs/import_batch_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/ocr_jobs/testing/sqlite_cli.hpp"
#include "base/clock.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using test_support::sqlite_cli;

constexpr std::int64_t kNow = 1700000000;

class ImportBatchStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_import_batches_db(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(std::move(*opened));
  }
  std::string cli(std::string_view sql) {
    return sqlite_cli(dir.path() / ".index" / "import-batches.sqlite3", sql);
  }
  kovrin::testing::TempDir dir;
  ScopedFakeClock clock{kNow * 1000};
  std::optional<Connection> db;
};

TEST_F(ImportBatchStore, OpenMakesBothTablesInWal) {
  EXPECT_EQ(cli("PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(cli("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE "
                "type='table' ORDER BY name);"),
            "import_batch_files,import_batches\n");
  EXPECT_EQ(cli("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, ',') "
                "FROM pragma_table_info('import_batch_files');"),
            "batch_id TEXT 1 1,file_index INTEGER 1 2,file_path TEXT 1 0,status TEXT 1 0,"
            "error_message TEXT 0 0,candidate_count INTEGER 0 0,created_at INTEGER 1 0,"
            "updated_at INTEGER 1 0\n");
}

TEST_F(ImportBatchStore, CreateWritesTheBatchAndItsFiles) {
  auto id = create_import_batch(*db, {"b/第一.pdf", "./a.pdf"});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 13u);
  EXPECT_EQ(cli("SELECT source_type, total_files, status, created_at, updated_at, "
                "quote(dismissed_at) FROM import_batches;"
                "SELECT file_index, file_path, status, quote(error_message), "
                "quote(candidate_count) FROM import_batch_files ORDER BY 1;"),
            "ocr|2|processing|1700000000|1700000000|NULL\n"
            "0|b/第一.pdf|pending|NULL|NULL\n1|./a.pdf|pending|NULL|NULL\n");
}

// The batch status over a sequence of marks of its three files.
TEST_F(ImportBatchStore, StatusFollowsTheFileMarks) {
  auto id = create_import_batch(*db, {"a", "b", "c"});
  ASSERT_TRUE(id);
  struct Step {
    std::uint32_t file;
    std::string mark;  // processing, done, failed
    std::string batch;
  };
  const Step steps[] = {
      {0, "processing", "processing"},
      {0, "done", "processing"},
      {1, "processing", "processing"},
      {1, "failed", "processing"},
      {2, "done", "completed_with_errors"},
      {1, "processing", "processing"},
      {1, "done", "completed"},
      {2, "processing", "processing"},
      {2, "failed", "completed_with_errors"},
      {7, "done", "completed_with_errors"},
  };
  std::int64_t t = kNow;
  for (const auto& s : steps) {
    clock.set(++t * 1000);
    std::expected<void, std::string> r;
    if (s.mark == "processing")
      r = mark_file_processing(*db, *id, s.file);
    else if (s.mark == "done")
      r = mark_file_done(*db, *id, s.file, 4);
    else
      r = mark_file_failed(*db, *id, s.file, "E-CMD-IO: 坏");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(cli("SELECT status || ' ' || updated_at FROM import_batches;"),
              s.batch + " " + std::to_string(t) + "\n")
        << s.file << " " << s.mark;
  }
  auto files = load_batch_files(*db, *id);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[1], (ImportBatchFile{*id, 1, "b", BatchFileStatus::Done, std::nullopt, 4u,
                                          kNow, kNow + 7}));
  EXPECT_EQ((*files)[2].error_message, "E-CMD-IO: 坏");
  EXPECT_EQ((*files)[2].candidate_count, std::nullopt);
}

TEST_F(ImportBatchStore, ProcessingClearsAnEarlierErrorAndCount) {
  auto id = create_import_batch(*db, {"a"});
  ASSERT_TRUE(id);
  ASSERT_TRUE(mark_file_failed(*db, *id, 0, "x"));
  ASSERT_TRUE(mark_file_processing(*db, *id, 0));
  EXPECT_EQ(
      cli("SELECT status, quote(error_message), quote(candidate_count) FROM import_batch_files;"),
      "processing|NULL|NULL\n");
  ASSERT_TRUE(mark_file_done(*db, *id, 0, 9));
  ASSERT_TRUE(mark_file_processing(*db, *id, 0));
  EXPECT_EQ(cli("SELECT quote(candidate_count) FROM import_batch_files;"), "NULL\n");
}

TEST_F(ImportBatchStore, BatchesWithoutFilesOrRows) {
  ASSERT_TRUE(mark_file_done(*db, "nobody", 0, 1));
  EXPECT_EQ(cli("SELECT count(*) FROM import_batches;"), "0\n");
  auto id = create_import_batch(*db, {});
  ASSERT_TRUE(id);
  ASSERT_TRUE(mark_file_done(*db, *id, 0, 1));
  EXPECT_EQ(cli("SELECT status, total_files FROM import_batches;"), "completed|0\n");
}

TEST_F(ImportBatchStore, ClockAtTheEpochWritesNothing) {
  auto id = create_import_batch(*db, {"a"});
  ASSERT_TRUE(id);
  const std::string before = cli("SELECT * FROM import_batches; SELECT * FROM import_batch_files;");
  const std::string at_epoch =
      "E-CMD-OCR-CLOCK: 读取系统时间失败（时钟为 Unix 纪元起点）；系统时钟停在 1970-01-01 "
      "或更早，请校正系统时间后重试";
  clock.set(0);
  auto created = create_import_batch(*db, {"b"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), at_epoch);
  auto marked = mark_file_done(*db, *id, 0, 1);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), at_epoch);
  clock.set(-1);
  auto before_epoch = mark_file_processing(*db, *id, 0);
  ASSERT_FALSE(before_epoch);
  EXPECT_EQ(before_epoch.error(),
            "E-CMD-OCR-CLOCK: 读取系统时间失败（second time provided was later than self）；"
            "系统时钟停在 1970-01-01 或更早，请校正系统时间后重试");
  EXPECT_EQ(cli("SELECT * FROM import_batches; SELECT * FROM import_batch_files;"), before);
}

// A failing statement inside the transaction leaves nothing behind.
TEST_F(ImportBatchStore, FailedCreationIsRolledBack) {
  ASSERT_EQ(cli("CREATE TRIGGER no_b BEFORE INSERT ON import_batch_files WHEN NEW.file_path='b' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  auto id = create_import_batch(*db, {"a", "b"});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "导入批次数据库操作失败：refused");
  EXPECT_EQ(cli("SELECT count(*) FROM import_batches; SELECT count(*) FROM import_batch_files;"),
            "0\n0\n");
}

// Opening waits for a program that holds the store exclusively, from the first pragma on.
TEST_F(ImportBatchStore, OpeningWaitsForAnExclusiveHolder) {
  db.reset();
  std::thread holder(
      [&] { cli("PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\n.shell sleep 1\nCOMMIT;\n"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto opened = open_import_batches_db(dir.path());
  holder.join();
  EXPECT_TRUE(opened) << opened.error();
}

TEST(ImportBatchForms, StatusTextsAndJson) {
  EXPECT_EQ(parse_batch_status("completed"), ImportBatchStatus::Completed);
  EXPECT_EQ(parse_batch_status("completed_with_errors"), ImportBatchStatus::CompletedWithErrors);
  EXPECT_EQ(parse_batch_status("paused"), ImportBatchStatus::Processing);
  EXPECT_EQ(serialize_import_batch(
                {"b1", "ocr", 3, ImportBatchStatus::CompletedWithErrors, 1, 2, std::nullopt}),
            R"({"batchId":"b1","sourceType":"ocr","totalFiles":3,"status":"completed_with_errors",)"
            R"("createdAt":1,"updatedAt":2,"dismissedAt":null})");
  EXPECT_NE(serialize_import_batch({"b1", "ocr", 3, ImportBatchStatus::Completed, 1, 2, 5})
                .find(R"("status":"completed","createdAt":1,"updatedAt":2,"dismissedAt":5})"),
            std::string::npos);
}

}  // namespace
}  // namespace kovrin::app
