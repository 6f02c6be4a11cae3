/*
 * Exercises the SQLite layer against real database files, then the busy-retry helper on its own
 * with scripted results. The fixture gives each database test a path in its own temporary folder,
 * and the tests open connections there, mostly through a helper that throws when opening fails.
 * Statements are then prepared, bound, stepped and read, with raw SQLite result codes as the
 * yardstick for errors. The last test joins both halves: two connections to one file contend for a
 * lock while the retry helper runs.
 */
#include "app/db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

// Throws instead of using ASSERT_*, which cannot be used in a function that returns a value;
// GoogleTest reports the exception as a test failure. The connection has to be moved out because
// it cannot be copied.
Connection open_or_die(const std::filesystem::path& p, OpenOptions o = {}) {
  auto c = Connection::open(p, o);
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(*c);
}

// Gives the first column of the first row as text. The storage class is looked at first because
// read_text refuses an INTEGER: a busy timeout of 5000 comes back as "5000", while a journal mode
// is already TEXT.
std::string pragma_text(Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->step().value());
  if (st->column_type(0) == ColumnType::Integer) return std::to_string(*st->read_int(0));
  return st->read_text(0).value();
}

class SqliteTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialized in declaration
  // order.
  std::filesystem::path db_path = dir.path() / "t.db";
};

TEST_F(SqliteTest, OpenSetsBusyTimeoutAndWalOnlyWhenAsked) {
  Connection plain = open_or_die(db_path);
  EXPECT_EQ(pragma_text(plain, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(pragma_text(plain, "PRAGMA journal_mode"), "delete");

  // Write-ahead mode is recorded in the database file, so this connection gets a file of its own.
  Connection wal = open_or_die(dir.path() / "w.db", {.wal = true});
  EXPECT_EQ(pragma_text(wal, "PRAGMA journal_mode"), "wal");

  Connection no_wait = open_or_die(dir.path() / "n.db", {.busy_timeout_ms = std::nullopt});
  EXPECT_EQ(pragma_text(no_wait, "PRAGMA busy_timeout"), "0");
}

TEST_F(SqliteTest, OpenWithoutCreateFailsForMissingFile) {
  auto c = Connection::open(db_path, {.create = false});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(db_path));
}

TEST_F(SqliteTest, NumberedParametersBindByPosition) {
  Connection c = open_or_die(db_path);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a, b, c, d, e);"));
  // The numbers are deliberately out of order and ?2 appears twice: one bind of -7 fills both a
  // and e, while ?1 goes to b.
  auto ins = c.prepare("INSERT INTO t(a, b, c, d, e) VALUES (?2, ?1, ?3, ?4, ?2)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind_text(1, "一"));
  ASSERT_TRUE(ins->bind_int(2, -7));
  // The explicit length keeps both bytes; built from the bare literal, the string would end at the
  // leading NUL and be empty.
  ASSERT_TRUE(ins->bind_blob(3, std::string("\0\xff", 2)));
  ASSERT_TRUE(ins->bind_opt_text(4, std::nullopt));
  EXPECT_EQ(ins->execute().value(), 1);
  EXPECT_EQ(c.last_insert_rowid(), 1);

  auto sel = c.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->read_int(0).value(), -7);
  EXPECT_EQ(sel->read_text(1).value(), "一");
  EXPECT_EQ(sel->read_blob(2).value(), std::string("\0\xff", 2));
  EXPECT_EQ(sel->read_opt_text(3).value(), std::nullopt);
  EXPECT_EQ(sel->read_opt_int(4).value(), -7);
  EXPECT_FALSE(sel->step().value());
}

TEST_F(SqliteTest, BindOutOfRangeIsAnError) {
  Connection c = open_or_die(db_path);
  auto st = c.prepare("SELECT ?1");
  auto r = st->bind_int(2, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary_code(), SQLITE_RANGE);
}

TEST_F(SqliteTest, ReadersRefuseOtherStorageClasses) {
  Connection c = open_or_die(db_path);
  // One column per storage class, at indexes 0 to 4, then a TEXT value at index 5 whose only byte,
  // 0xff, cannot occur in UTF-8.
  auto st = c.prepare("SELECT NULL, 1, 1.5, 'x', x'00', CAST(x'ff' AS TEXT)");
  ASSERT_TRUE(st->step().value());
  struct Case {
    const char* what;
    // The readers return different types, so the captureless lambdas below drop the value and keep
    // just the error, which lets one function pointer type serve the whole table.
    std::expected<void, DbError> (*read)(const Statement&, int);
    int col;
    DbError::Kind kind;
  };
  auto text = [](const Statement& s, int i) -> std::expected<void, DbError> {
    if (auto r = s.read_text(i); !r) return std::unexpected(r.error());
    return {};
  };
  auto integer = [](const Statement& s, int i) -> std::expected<void, DbError> {
    if (auto r = s.read_int(i); !r) return std::unexpected(r.error());
    return {};
  };
  auto opt_int = [](const Statement& s, int i) -> std::expected<void, DbError> {
    if (auto r = s.read_opt_int(i); !r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"NULL as text", text, 0, DbError::Kind::ColumnType},
      {"INTEGER as text", text, 1, DbError::Kind::ColumnType},
      {"BLOB as text", text, 4, DbError::Kind::ColumnType},
      {"invalid UTF-8 text", text, 5, DbError::Kind::Utf8},
      {"NULL as integer", integer, 0, DbError::Kind::ColumnType},
      {"REAL as integer", integer, 2, DbError::Kind::ColumnType},
      {"TEXT as integer", integer, 3, DbError::Kind::ColumnType},
      {"TEXT as optional integer", opt_int, 3, DbError::Kind::ColumnType},
  };
  for (const Case& k : cases) {
    auto r = k.read(*st, k.col);
    ASSERT_FALSE(r.has_value()) << k.what;
    EXPECT_EQ(r.error().kind, k.kind) << k.what;
  }
  auto err = st->read_int(3).error();
  EXPECT_NE(err.message.find("index 3"), std::string::npos) << err.message;
  EXPECT_NE(err.message.find("TEXT"), std::string::npos) << err.message;
}

TEST_F(SqliteTest, PrepareRefusesTrailingStatements) {
  Connection c = open_or_die(db_path);
  EXPECT_FALSE(c.prepare("SELECT 1; SELECT 2"));
  EXPECT_TRUE(c.prepare("SELECT 1;  \n"));
  EXPECT_FALSE(c.prepare("SELEC 1"));
}

TEST_F(SqliteTest, CachedStatementIsReusedWithBindingsCleared) {
  Connection c = open_or_die(db_path);
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.prepare_cached("SELECT ?1");
    ASSERT_TRUE(st);
    first = st->raw();
    ASSERT_TRUE(st->bind_int(1, 9));
    ASSERT_TRUE(st->step().value());  // left mid-result on purpose
  }
  auto again = c.prepare_cached("SELECT ?1");
  EXPECT_EQ(again->raw(), first);
  ASSERT_TRUE(again->step().value());
  // Had the earlier binding of 9 survived, this column would be an Integer.
  EXPECT_EQ(again->column_type(0), ColumnType::Null);
  // The same text asked for while the cached one is in use gets its own statement.
  auto other = c.prepare_cached("SELECT ?1");
  EXPECT_NE(other->raw(), first);
}

TEST_F(SqliteTest, StepFailureResetsAndReportsSqliteError) {
  Connection c = open_or_die(db_path);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE u(k TEXT PRIMARY KEY);"));
  auto ins = c.prepare("INSERT INTO u(k) VALUES (?1)");
  ASSERT_TRUE(ins->bind_text(1, "a"));
  ASSERT_TRUE(ins->execute());
  // Bindings outlive a run, so this inserts "a" a second time and breaks the primary key.
  auto dup = ins->execute();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().primary_code(), SQLITE_CONSTRAINT);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;
  // SQLite refuses to bind on a statement that has been stepped and not reset, so this succeeds
  // only if the failed step reset it.
  ASSERT_TRUE(ins->bind_text(1, "b"));
  EXPECT_TRUE(ins->execute());
}

TEST(BusyRetry, RepeatsOnlyBusyAndLockedFailures) {
  auto make = [](int code) {
    DbError e;
    e.code = code;
    return e;
  };
  struct Case {
    std::vector<int> outcomes;  // 0 is success
    std::size_t expected_calls;
    int expected_code;
  } cases[] = {
      {{SQLITE_BUSY, SQLITE_LOCKED, SQLITE_BUSY_SNAPSHOT, 0}, 4, 0},
      {{SQLITE_BUSY, SQLITE_CORRUPT, 0}, 2, SQLITE_CORRUPT},
      {{SQLITE_NOTADB, 0}, 1, SQLITE_NOTADB},
  };
  for (const Case& k : cases) {
    std::size_t calls = 0;
    auto r = retry_while_busy(
        [&]() -> std::expected<int, DbError> {
          int code = k.outcomes[calls++];
          if (code == 0) return 1;
          return std::unexpected(make(code));
        },
        {.interval = std::chrono::milliseconds(1), .window = std::chrono::seconds(60)});
    EXPECT_EQ(calls, k.expected_calls);
    EXPECT_EQ(r ? 0 : r.error().code, k.expected_code);
  }
}

TEST(BusyRetry, GivesUpOnceTheWindowHasPassed) {
  std::size_t calls = 0;
  auto r = retry_while_busy(
      [&]() -> std::expected<int, DbError> {
        ++calls;
        DbError e;
        e.code = SQLITE_BUSY;
        return std::unexpected(e);
      },
      {.interval = std::chrono::milliseconds(1), .window = std::chrono::milliseconds(0)});
  // The attempt runs before the clock is checked, so even an empty window allows one call.
  EXPECT_EQ(calls, 1u);
  EXPECT_TRUE(is_busy_or_locked(r.error()));
}

TEST_F(SqliteTest, RetryOutlastsAnotherConnectionsLock) {
  Connection holder = open_or_die(db_path);
  // The table is committed before the exclusive transaction begins, so the waiter is held up by
  // the lock alone.
  ASSERT_TRUE(holder.execute_batch("CREATE TABLE t(x); BEGIN EXCLUSIVE;"));
  // Without a busy timeout a blocked insert fails at once. With the default 5000 ms, the first
  // attempt would wait inside SQLite past the helper's 2000 ms window and no retry would follow.
  Connection waiter = open_or_die(db_path, {.busy_timeout_ms = std::nullopt});

  int attempts = 0;
  auto r = retry_while_busy([&]() -> std::expected<void, DbError> {
    // Attempts 1 and 2 meet the lock; the third releases it just before its own insert, so one
    // thread can play both sides.
    if (++attempts == 3) {
      EXPECT_TRUE(holder.execute_batch("COMMIT;"));
    }
    return waiter.execute_batch("INSERT INTO t VALUES (1);");
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace kovrin::app
