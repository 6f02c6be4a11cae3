/*
 * Runs the two row collectors against small tables in an in-memory database. The tables are
 * created by each test, so the column types can be chosen to let a wrongly typed value through to
 * the reader.
 */
#include "app/cloud_sync/sync_state_rows.hpp"

#include <gtest/gtest.h>

#include "app/db/testing/memory_db.hpp"

namespace kovrin::app {
namespace {

using RowReadersTest = test_support::MemoryDbTest;

TEST_F(RowReadersTest, TombstonePushedIsNonZero) {
  exec(
      "CREATE TABLE sync_tombstone(cloud_uuid TEXT, local_qid TEXT, deleted_at INTEGER,"
      " device_id TEXT, pushed INTEGER);"
      "INSERT INTO sync_tombstone VALUES ('u1', 'q1', 1, 'd', 2), ('u2', 'q2', 2, 'd', 0),"
      " ('u3', 'q3', 3, 'd', -1);");
  auto st = query(
      "SELECT cloud_uuid, local_qid, deleted_at, device_id, pushed FROM sync_tombstone"
      " ORDER BY deleted_at");
  auto rows = collect_sync_tombstone_rows(st);
  ASSERT_TRUE(rows);
  // deleted_at orders the rows, so indexes 0, 1 and 2 hold pushed values 2, 0 and -1.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_TRUE((*rows)[0].pushed);
  EXPECT_FALSE((*rows)[1].pushed);
  EXPECT_TRUE((*rows)[2].pushed);
}

TEST_F(RowReadersTest, SyncStateRowsAndTheirTypeErrors) {
  exec(
      "CREATE TABLE sync_state(cloud_uuid, local_qid, rel_path, base_hash, base_rev, synced_at);"
      "INSERT INTO sync_state VALUES ('u', 'q', 'items/q.kvq', 'h', 3, 1700000000);");
  auto st = query(
      "SELECT cloud_uuid, local_qid, rel_path, base_hash, base_rev, synced_at FROM sync_state"
      " ORDER BY local_qid");
  auto rows = collect_sync_state_rows(st);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (SyncStateRow{"u", "q", "items/q.kvq", "h", 3, 1700000000}));

  // The columns have no declared type, so SQLite keeps '3' as text. An INTEGER column would turn
  // it into the number 3 and the read would succeed.
  exec("UPDATE sync_state SET base_rev = '3';");
  rows = collect_sync_state_rows(st);
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message.find("index 4"), std::string::npos) << rows.error().message;
}

}  // namespace
}  // namespace kovrin::app
