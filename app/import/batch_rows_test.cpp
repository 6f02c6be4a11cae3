#include "app/import/batch_rows.hpp"

#include <gtest/gtest.h>

#include "app/db/testing/memory_db.hpp"

namespace kovrin::app {
namespace {

using RowReadersTest = test_support::MemoryDbTest;

TEST_F(RowReadersTest, ImportBatchesMapStatusAndClampTotal) {
  exec(
      "CREATE TABLE import_batches(batch_id TEXT, source_type TEXT, total_files INTEGER,"
      " status TEXT, created_at INTEGER, updated_at INTEGER, dismissed_at INTEGER);"
      "INSERT INTO import_batches VALUES"
      " ('b1', 'ocr', 3, 'completed', 1, 2, NULL),"
      " ('b2', 'word', 4294967296, 'completed_with_errors', 1, 2, 9),"
      " ('b3', 'excel', -1, 'weird', 1, 2, NULL);");
  auto st = query(
      "SELECT batch_id, source_type, total_files, status, created_at, updated_at, dismissed_at"
      " FROM import_batches ORDER BY batch_id");
  auto rows = collect_import_batch_rows(st);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (ImportBatch{"b1", "ocr", 3, ImportBatchStatus::Completed, 1, 2, {}}));
  EXPECT_EQ((*rows)[1],
            (ImportBatch{"b2", "word", 0, ImportBatchStatus::CompletedWithErrors, 1, 2, 9}));
  EXPECT_EQ((*rows)[2].status, ImportBatchStatus::Processing);
  EXPECT_EQ((*rows)[2].total_files, 0u);

  // The status column is read before the id.
  exec("UPDATE import_batches SET batch_id = NULL, status = NULL WHERE batch_id = 'b3';");
  rows = collect_import_batch_rows(st);
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message.find("index 3"), std::string::npos) << rows.error().message;
}

TEST_F(RowReadersTest, ImportBatchFilesConvertIndexAndCount) {
  exec(
      "CREATE TABLE import_batch_files(batch_id TEXT, file_index INTEGER, file_path TEXT,"
      " status TEXT, error_message TEXT, candidate_count INTEGER, created_at INTEGER,"
      " updated_at INTEGER, ord INTEGER);"
      "INSERT INTO import_batch_files VALUES"
      " ('b', -1, 'a.pdf', 'done', NULL, NULL, 1, 2, 1),"
      " ('b', 4294967296, 'b.pdf', 'failed', '坏了', -5, 1, 2, 2),"
      " ('b', 4294967295, 'c.pdf', 'processing', NULL, 7, 1, 2, 3),"
      " ('b', 3, 'd.pdf', 'queued', NULL, 4294967295, 1, 2, 4);");
  auto st = query(
      "SELECT batch_id, file_index, file_path, status, error_message, candidate_count,"
      " created_at, updated_at FROM import_batch_files ORDER BY ord");
  auto rows = collect_import_batch_file_rows(st);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0], (ImportBatchFile{"b", 0, "a.pdf", BatchFileStatus::Done, {}, {}, 1, 2}));
  EXPECT_EQ((*rows)[1],
            (ImportBatchFile{"b", 0, "b.pdf", BatchFileStatus::Failed, "坏了", 0u, 1, 2}));
  EXPECT_EQ((*rows)[2].file_index, 4294967295u);
  EXPECT_EQ((*rows)[2].status, BatchFileStatus::Processing);
  EXPECT_EQ((*rows)[3].status, BatchFileStatus::Pending);
  EXPECT_EQ((*rows)[3].candidate_count, 4294967295u);
}

TEST(BatchFileStatus, WordsAndDefault) {
  EXPECT_EQ(parse_batch_file_status("processing"), BatchFileStatus::Processing);
  EXPECT_EQ(parse_batch_file_status("done"), BatchFileStatus::Done);
  EXPECT_EQ(parse_batch_file_status("failed"), BatchFileStatus::Failed);
  EXPECT_EQ(parse_batch_file_status("pending"), BatchFileStatus::Pending);
  EXPECT_EQ(parse_batch_file_status("Done"), BatchFileStatus::Pending);
}

}  // namespace
}  // namespace kovrin::app
