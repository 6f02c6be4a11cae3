#include "app/sqlite_util/row_readers.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/db/testing/memory_db.hpp"

namespace kovrin::app {
namespace {

using RowReadersTest = test_support::MemoryDbTest;

TEST_F(RowReadersTest, EmptyResultGivesEmptyList) {
  exec("CREATE TABLE media_refs(question_id TEXT, filename TEXT, hash TEXT);");
  auto st = query("SELECT question_id, filename, hash FROM media_refs");
  auto rows = collect_media_ref_rows(st);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(RowReadersTest, NullInRequiredColumnOfLastRowFailsTheWholeList) {
  exec(
      "CREATE TABLE media_objects(hash TEXT, ext TEXT, size INTEGER, mime TEXT, ref_count INTEGER);"
      "INSERT INTO media_objects VALUES ('h1', 'png', 10, 'image/png', 1),"
      "  ('h2', 'jpg', 20, 'image/jpeg', 2), ('h3', NULL, 30, 'image/png', 0);");
  auto st = query("SELECT hash, ext, size, mime, ref_count FROM media_objects ORDER BY hash");
  auto rows = collect_media_object_rows(st);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, DbError::Kind::ColumnType);
  EXPECT_NE(rows.error().message.find("index 1"), std::string::npos) << rows.error().message;

  // The statement was reset, so once the row is fixed the same statement reads everything.
  exec("UPDATE media_objects SET ext = '' WHERE hash = 'h3';");
  rows = collect_media_object_rows(st);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1], (MediaObject{"h2", "jpg", 20, "image/jpeg", 2}));
}

TEST_F(RowReadersTest, FailingStepAfterFourRowsGivesOnlyTheFailure) {
  // The fifth row's value overflows while it is computed, so the step itself fails.
  auto st = query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6) "
      "SELECT CASE WHEN i < 5 THEN 'q' || i ELSE abs(-9223372036854775807 - 1) END FROM n");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(st.step().value()) << i;  // the fixture's premise
  ASSERT_FALSE(st.step());
  auto rows = collect_first_string_column(st);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, DbError::Kind::Sqlite);
  EXPECT_EQ(rows.error().primary_code(), SQLITE_ERROR);
}

TEST_F(RowReadersTest, InterfaceLogRowsInColumnOrder) {
  exec(
      "CREATE TABLE interface_log(id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL,"
      " source TEXT NOT NULL, identity TEXT NOT NULL, tool TEXT NOT NULL,"
      " input_summary TEXT NOT NULL, result_summary TEXT NOT NULL, duration_ms INTEGER NOT NULL,"
      " status TEXT NOT NULL);"
      "INSERT INTO interface_log(ts, source, identity, tool, input_summary, result_summary,"
      " duration_ms, status) VALUES"
      " (100, 'mcp_stdio', 'local', 'search', 'arguments=<redacted>', 'status=ok', 0, 'ok'),"
      " (101, 'http_api', '令牌', '/api/q', 'method=GET path=/api/q', 'status=200', 12, '200');");
  auto st = query(
      "SELECT ts, source, identity, tool, input_summary, result_summary, duration_ms, status"
      " FROM interface_log ORDER BY id DESC LIMIT ?1");
  ASSERT_TRUE(st.bind_int(1, 50));
  auto rows = collect_interface_log_rows(st);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (InterfaceLogRow{101, "http_api", "令牌", "/api/q",
                                         "method=GET path=/api/q", "status=200", 12, "200"}));
  EXPECT_EQ((*rows)[1].source, "mcp_stdio");
}

TEST_F(RowReadersTest, TokenScopeOnlyExactReadWriteGivesReadWrite) {
  exec(
      "CREATE TABLE rest_api_tokens(id INTEGER, name TEXT, scope TEXT, created_at TEXT,"
      " revoked_at TEXT, last_used_at TEXT);"
      "INSERT INTO rest_api_tokens VALUES"
      " (1, 'a', 'read_write', '2024-01-01', NULL, '2024-02-01'),"
      " (2, 'b', 'read', '2024-01-02', '2024-03-01', NULL),"
      " (3, 'c', 'admin', '2024-01-03', NULL, NULL),"
      " (4, 'd', '', '2024-01-04', NULL, NULL),"
      " (5, 'e', 'READ_WRITE', '2024-01-05', NULL, NULL);");
  auto st = query(
      "SELECT id, name, scope, created_at, revoked_at, last_used_at FROM rest_api_tokens"
      " ORDER BY id");
  auto rows = collect_rest_api_token_rows(st);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  const TokenScope expected[] = {TokenScope::ReadWrite, TokenScope::Read, TokenScope::Read,
                                 TokenScope::Read, TokenScope::Read};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*rows)[i].scope, expected[i]) << i;
  EXPECT_EQ((*rows)[0].last_used_at, "2024-02-01");
  EXPECT_EQ((*rows)[1].revoked_at, "2024-03-01");
  EXPECT_EQ((*rows)[1].last_used_at, std::nullopt);
}

TEST_F(RowReadersTest, TokenIntegerInTextColumnIsATypeErrorAndScopeIsReadFirst) {
  exec(
      "CREATE TABLE rest_api_tokens(id, name, scope, created_at, revoked_at, last_used_at);"
      "INSERT INTO rest_api_tokens VALUES (1, 'a', 'read', 1700000000, NULL, NULL);");
  auto st =
      query("SELECT id, name, scope, created_at, revoked_at, last_used_at FROM rest_api_tokens");
  auto rows = collect_rest_api_token_rows(st);
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message.find("index 3"), std::string::npos) << rows.error().message;

  exec("UPDATE rest_api_tokens SET id = NULL, scope = NULL;");
  rows = collect_rest_api_token_rows(st);
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message.find("index 2"), std::string::npos) << rows.error().message;
}

TEST_F(RowReadersTest, PairAndCountReaders) {
  exec(
      "CREATE TABLE docs(qid TEXT, raw TEXT);"
      "INSERT INTO docs VALUES ('q1', 'x'), ('q2', 'y');"
      "CREATE TABLE subj(name TEXT, n INTEGER);"
      "INSERT INTO subj VALUES ('数学', 3), ('物理', 1.5);");
  auto pairs = query("SELECT qid, raw FROM docs ORDER BY qid");
  auto p = collect_string_pair_rows(pairs);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<std::pair<std::string, std::string>>{{"q1", "x"}, {"q2", "y"}}));

  auto counts = query("SELECT name, n FROM subj ORDER BY rowid");
  auto c = collect_name_count_rows(counts);
  ASSERT_FALSE(c);  // a REAL count is not an integer
  EXPECT_EQ(c.error().kind, DbError::Kind::ColumnType);
}

TEST_F(RowReadersTest, TableColumnNamesFromPragma) {
  exec("CREATE TABLE t(alpha INTEGER, beta TEXT);");
  auto st = query("PRAGMA table_info(t)");
  auto names = collect_table_column_names(st);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha", "beta"}));
}

}  // namespace
}  // namespace kovrin::app
