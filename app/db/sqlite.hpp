// A thin RAII layer over SQLite: connections, prepared statements with parameters bound by
// number (?1, ?2, ...), typed column readers that fail instead of converting, a per-connection
// statement cache, and a retry helper for stores that several writers open at once.
//
//   auto db = kovrin::app::Connection::open(path);
//   if (!db) return report(db.error().message);
//   auto st = db->prepare("SELECT name FROM t WHERE id=?1");
//   st->bind_int(1, 42);
//   while (auto row = st->step(); row && *row) use(st->read_text(0));
//
// Every connection gets a busy timeout of 5000 ms unless its options say otherwise. Nothing
// here builds SQL from values: values always go through bind_*.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

// SQLite's own handle types, declared here so that users need not include sqlite3.h.
struct sqlite3;
struct sqlite3_stmt;

namespace kovrin::app {

inline constexpr int kBusyTimeoutMs = 5000;

struct DbError {
  enum class Kind {
    Sqlite,      // an error reported by SQLite; `code` holds its extended result code
    ColumnType,  // a column's storage class does not fit the kind being read
    Utf8,        // a TEXT value that is not valid UTF-8
  };
  Kind kind = Kind::Sqlite;
  int code = 0;
  std::string message;

  // SQLite's primary result code (SQLITE_BUSY, SQLITE_LOCKED, ...); 0 for non-SQLite errors.
  int primary_code() const noexcept { return kind == Kind::Sqlite ? (code & 0xff) : 0; }
};

// True for SQLite errors whose primary code is SQLITE_BUSY or SQLITE_LOCKED.
bool is_busy_or_locked(const DbError& e) noexcept;

// Notices, while it lives, the first failure on this thread that says a database file itself
// cannot be written or read (SQLITE_FULL, SQLITE_IOERR, SQLITE_READONLY, SQLITE_CANTOPEN,
// SQLITE_CORRUPT, SQLITE_NOTADB), however deep in the code and whatever the callers made of
// it: a full disk is then told apart from a bad row.
//
//   StorageFailureWatch watch;
//   if (!write_rows() && watch.failure()) stop(watch.failure()->message);
class StorageFailureWatch {
 public:
  StorageFailureWatch() noexcept;
  ~StorageFailureWatch();
  StorageFailureWatch(const StorageFailureWatch&) = delete;
  StorageFailureWatch& operator=(const StorageFailureWatch&) = delete;

  // The first such failure since the outermost watch on this thread began or was cleared.
  const std::optional<DbError>& failure() const noexcept;
  void clear() noexcept;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };
std::string_view column_type_name(ColumnType t) noexcept;

struct OpenOptions {
  bool read_only = false;
  bool create = true;  // ignored when read_only
  // Busy timeout set right after opening; nullopt leaves SQLite's default (no waiting), for
  // stores whose own pragma batch sets it later.
  std::optional<int> busy_timeout_ms = kBusyTimeoutMs;
  bool wal = false;       // switch the database to write-ahead logging after opening
  bool uri = false;       // interpret "file:" names as URIs
  bool no_mutex = false;  // no per-connection mutex: the caller uses it from one thread at a time
};

namespace internal {
struct StatementCache;
}

// One prepared statement. Movable, not copyable. The connection that prepared it must stay
// open while it is stepped; a statement from the cache goes back to it when destroyed.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Bind parameter ?index (1-based). Fail with SQLite's error (for example a range error).
  std::expected<void, DbError> bind_int(int index, std::int64_t v);
  std::expected<void, DbError> bind_float(int index, double v);
  std::expected<void, DbError> bind_text(int index, std::string_view v);
  std::expected<void, DbError> bind_blob(int index, std::string_view bytes);
  std::expected<void, DbError> bind_null(int index);
  std::expected<void, DbError> bind_opt_text(int index, const std::optional<std::string>& v);
  std::expected<void, DbError> bind_opt_int(int index, std::optional<std::int64_t> v);

  // Advances to the next row: true when a row is available, false at the end (the statement
  // is then reset so it can run again), or the failure (the statement is reset as well).
  std::expected<bool, DbError> step();

  // Steps until the end, ignoring rows; gives the number of rows changed.
  std::expected<int, DbError> execute();

  // Resets the statement for another run; bindings are kept.
  void reset() noexcept;
  // Clears every binding to NULL.
  void clear_bindings() noexcept;

  int column_count() const noexcept;
  ColumnType column_type(int col) const noexcept;
  std::string column_name(int col) const;

  // Column readers for the current row (0-based). Each checks the storage class first and
  // fails with a ColumnType error naming the column when it does not fit; nothing is
  // converted. Text must be valid UTF-8 (else a Utf8 error).
  std::expected<std::string, DbError> read_text(int col) const;  // TEXT
  std::expected<std::int64_t, DbError> read_int(int col) const;  // INTEGER
  std::expected<double, DbError> read_float(int col) const;      // REAL or INTEGER
  std::expected<std::string, DbError> read_blob(int col) const;  // BLOB, as bytes
  std::expected<std::optional<std::string>, DbError> read_opt_text(int col) const;  // NULL or TEXT
  std::expected<std::optional<std::int64_t>, DbError> read_opt_int(
      int col) const;  // NULL or INTEGER

  sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, std::weak_ptr<internal::StatementCache> cache, std::string sql);
  DbError type_error(int col, std::string_view wanted) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  std::weak_ptr<internal::StatementCache> cache_;
  std::string sql_;  // the cache key; empty for uncached statements
};

// An open database connection. Movable, not copyable; closed when destroyed.
class Connection {
 public:
  // Opens `path` (creating it unless told otherwise), enables extended result codes, sets the
  // busy timeout and, when asked, WAL. Fails with SQLite's error text.
  static std::expected<Connection, DbError> open(const std::filesystem::path& path,
                                                 const OpenOptions& options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more ;-separated statements that take no parameters.
  std::expected<void, DbError> execute_batch(std::string_view sql);

  // Prepares one statement (text after the first statement is an error).
  std::expected<Statement, DbError> prepare(std::string_view sql);

  // Like prepare, but reuses a statement of the same text that an earlier call handed back;
  // it comes back reset with its bindings cleared. At most 16 idle statements are kept.
  std::expected<Statement, DbError> prepare_cached(std::string_view sql);

  std::int64_t last_insert_rowid() const noexcept;
  int changes() const noexcept;
  sqlite3* raw() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db);
  std::expected<sqlite3_stmt*, DbError> prepare_raw(std::string_view sql);

  sqlite3* db_ = nullptr;
  std::shared_ptr<internal::StatementCache> cache_;
};

struct BusyRetry {
  std::chrono::milliseconds interval{20};
  std::chrono::milliseconds window{2000};
};

// Runs `attempt` (a callable returning std::expected<T, E>) until it succeeds, fails with an
// error for which is_busy_or_locked(error) is false, or `policy.window` has passed since the
// first attempt; between attempts it sleeps `policy.interval`. Gives the last result. E may be
// any type with an is_busy_or_locked overload found by argument-dependent lookup.
template <class F>
auto retry_while_busy(F&& attempt, BusyRetry policy = {}) -> std::invoke_result_t<F&> {
  const auto deadline = std::chrono::steady_clock::now() + policy.window;
  while (true) {
    auto result = attempt();
    if (result || !is_busy_or_locked(result.error()) ||
        std::chrono::steady_clock::now() >= deadline)
      return result;
    std::this_thread::sleep_for(policy.interval);
  }
}

}  // namespace kovrin::app
