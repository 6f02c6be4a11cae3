#include "app/db/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <list>
#include <mutex>
#include <utility>

#include "app/db/locking_vfs.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace internal {

// Idle prepared statements of one connection, most recently returned first. Shared with the
// statements it hands out through a weak pointer, so a statement that outlives its
// connection's cache simply finalizes itself.
struct StatementCache {
  static constexpr std::size_t kCapacity = 16;
  std::mutex mu;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle;

  ~StatementCache() {
    for (auto& [sql, st] : idle) sqlite3_finalize(st);
  }

  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mu);
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->first == sql) {
        sqlite3_stmt* st = it->second;
        idle.erase(it);
        return st;
      }
    }
    return nullptr;
  }

  void give_back(std::string sql, sqlite3_stmt* st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    std::lock_guard lock(mu);
    idle.emplace_front(std::move(sql), st);
    if (idle.size() > kCapacity) {
      sqlite3_finalize(idle.back().second);
      idle.pop_back();
    }
  }
};

}  // namespace internal

namespace {

thread_local std::optional<DbError> t_storage_failure;
thread_local int t_storage_watchers = 0;

bool is_storage_failure(int rc) noexcept {
  switch (rc & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

// `rc` is the (extended) result code of the failed call; the connection's message is used
// only when it belongs to that failure.
// `text` is SQLite's own words when the caller has them (sqlite3_exec's message).
DbError error_from(sqlite3* db, int rc, const char* text = nullptr) {
  DbError e;
  e.kind = DbError::Kind::Sqlite;
  e.code = rc;
  e.message = text != nullptr                                     ? text
              : db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db)
                                                                  : sqlite3_errstr(rc);
  // A journal the file layer refused to open (a link to another database's) fails the first
  // statement that needs it, long after the open: its reason goes with that failure.
  if ((rc & 0xff) == SQLITE_CANTOPEN)
    if (std::string why = take_open_refusal(); !why.empty())
      e.message += "（拒绝打开：" + why + "）";
  if (t_storage_watchers > 0 && !t_storage_failure && is_storage_failure(rc)) t_storage_failure = e;
  return e;
}

ColumnType to_column_type(int t) noexcept {
  switch (t) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

}  // namespace

StorageFailureWatch::StorageFailureWatch() noexcept {
  if (t_storage_watchers++ == 0) t_storage_failure.reset();
}

StorageFailureWatch::~StorageFailureWatch() {
  if (--t_storage_watchers == 0) t_storage_failure.reset();
}

const std::optional<DbError>& StorageFailureWatch::failure() const noexcept {
  return t_storage_failure;
}

void StorageFailureWatch::clear() noexcept { t_storage_failure.reset(); }

bool is_busy_or_locked(const DbError& e) noexcept {
  int p = e.primary_code();
  return p == SQLITE_BUSY || p == SQLITE_LOCKED;
}

std::string_view column_type_name(ColumnType t) noexcept {
  switch (t) {
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::Float:
      return "REAL";
    case ColumnType::Text:
      return "TEXT";
    case ColumnType::Blob:
      return "BLOB";
    case ColumnType::Null:
      return "NULL";
  }
  return "NULL";
}

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, std::weak_ptr<internal::StatementCache> cache,
                     std::string sql)
    : stmt_(stmt), cache_(std::move(cache)), sql_(std::move(sql)) {}

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      cache_(std::move(o.cache_)),
      sql_(std::move(o.sql_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::move(o.cache_);
    sql_ = std::move(o.sql_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  sqlite3_stmt* st = std::exchange(stmt_, nullptr);
  if (auto cache = cache_.lock(); cache && !sql_.empty()) {
    try {
      cache->give_back(std::move(sql_), st);
      return;
    } catch (...) {
      // Out of memory while caching: dropping the statement is always correct.
    }
  }
  sqlite3_finalize(st);
}

DbError Statement::type_error(int col, std::string_view wanted) const {
  DbError e;
  e.kind = DbError::Kind::ColumnType;
  e.message = fmt::format("invalid column type {} at index {} (column {}), expected {}",
                          column_type_name(column_type(col)), col, column_name(col), wanted);
  return e;
}

#define KOVRIN_BIND(call)                                                                  \
  do {                                                                                     \
    int rc = (call);                                                                       \
    if (rc != SQLITE_OK) return std::unexpected(error_from(sqlite3_db_handle(stmt_), rc)); \
    return {};                                                                             \
  } while (0)

std::expected<void, DbError> Statement::bind_int(int index, std::int64_t v) {
  KOVRIN_BIND(sqlite3_bind_int64(stmt_, index, v));
}
std::expected<void, DbError> Statement::bind_float(int index, double v) {
  KOVRIN_BIND(sqlite3_bind_double(stmt_, index, v));
}
std::expected<void, DbError> Statement::bind_text(int index, std::string_view v) {
  KOVRIN_BIND(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
std::expected<void, DbError> Statement::bind_blob(int index, std::string_view bytes) {
  KOVRIN_BIND(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}
std::expected<void, DbError> Statement::bind_null(int index) {
  KOVRIN_BIND(sqlite3_bind_null(stmt_, index));
}
#undef KOVRIN_BIND

std::expected<void, DbError> Statement::bind_opt_text(int index,
                                                      const std::optional<std::string>& v) {
  return v ? bind_text(index, *v) : bind_null(index);
}
std::expected<void, DbError> Statement::bind_opt_int(int index, std::optional<std::int64_t> v) {
  return v ? bind_int(index, *v) : bind_null(index);
}

std::expected<bool, DbError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);
    return false;
  }
  DbError e = error_from(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

std::expected<int, DbError> Statement::execute() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return sqlite3_changes(sqlite3_db_handle(stmt_));
}

void Statement::reset() noexcept { sqlite3_reset(stmt_); }
void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int col) const noexcept {
  return to_column_type(sqlite3_column_type(stmt_, col));
}

std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

std::expected<std::string, DbError> Statement::read_text(int col) const {
  if (column_type(col) != ColumnType::Text) return std::unexpected(type_error(col, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!is_valid_utf8(s)) {
    DbError e;
    e.kind = DbError::Kind::Utf8;
    e.message = fmt::format("invalid UTF-8 text at index {} (column {})", col, column_name(col));
    return std::unexpected(std::move(e));
  }
  return s;
}

std::expected<std::int64_t, DbError> Statement::read_int(int col) const {
  if (column_type(col) != ColumnType::Integer) return std::unexpected(type_error(col, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

std::expected<double, DbError> Statement::read_float(int col) const {
  ColumnType t = column_type(col);
  if (t != ColumnType::Float && t != ColumnType::Integer)
    return std::unexpected(type_error(col, "REAL"));
  return sqlite3_column_double(stmt_, col);
}

std::expected<std::string, DbError> Statement::read_blob(int col) const {
  if (column_type(col) != ColumnType::Blob) return std::unexpected(type_error(col, "BLOB"));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? std::string(p, n) : std::string();
}

std::expected<std::optional<std::string>, DbError> Statement::read_opt_text(int col) const {
  if (column_type(col) == ColumnType::Null) return std::optional<std::string>();
  auto v = read_text(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

std::expected<std::optional<std::int64_t>, DbError> Statement::read_opt_int(int col) const {
  if (column_type(col) == ColumnType::Null) return std::optional<std::int64_t>();
  auto v = read_int(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

// ---- Connection ----

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_shared<internal::StatementCache>()) {}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    cache_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() {
  cache_.reset();  // finalizes idle statements first
  // close_v2 defers the close while a statement handed out earlier is still alive.
  if (db_) sqlite3_close_v2(db_);
}

namespace {

// SQLite keeps memory statistics under one process-wide mutex that every allocation takes, so
// connections on many threads (tool calls, token look-ups, log writes of the local servers)
// queue on it; nothing here reads those statistics. The setting is taken only before SQLite
// initialises, which the first open does.
void configure_sqlite_once() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Every connection of the program opens its database through the locking file layer
    // (app/db/locking_vfs.hpp), registered here as SQLite's default before the first open: in
    // SQLite's own layer the close of one connection can drop a record lock another thread of
    // the process has just taken on the same file, and another program then believes it alone
    // and deletes the write-ahead log under us. Installed after the configuration, since
    // finding the default file layer initialises SQLite.
    (void)install_locking_vfs();
    return true;
  }();
  (void)done;
}

}  // namespace

std::expected<Connection, DbError> Connection::open(const std::filesystem::path& path,
                                                    const OpenOptions& options) {
  configure_sqlite_once();
  int flags = options.read_only
                  ? SQLITE_OPEN_READONLY
                  : (SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0));
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  (void)take_open_refusal();
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string why = take_open_refusal();
    DbError e = error_from(raw, rc);
    if (!why.empty())
      e.message = fmt::format("拒绝打开数据库 {}：{}", path_text(path), why);
    else
      e.message = fmt::format("{}: {}", e.message, path.string());
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(e));
  }
  Connection c(raw);
  sqlite3_extended_result_codes(raw, 1);
  if (options.busy_timeout_ms) sqlite3_busy_timeout(raw, *options.busy_timeout_ms);
  if (options.wal) {
    // journal_mode answers with a row, so it goes through a statement, not a batch.
    auto st = c.prepare("PRAGMA journal_mode=WAL");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->execute(); !r) return std::unexpected(r.error());
  }
  return c;
}

std::expected<void, DbError> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    DbError e = error_from(db_, rc, msg);
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

std::expected<sqlite3_stmt*, DbError> Connection::prepare_raw(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  std::string_view rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : "";
  if (!st || !trim(rest).empty()) {
    if (st) sqlite3_finalize(st);
    DbError e;
    e.code = SQLITE_MISUSE;
    e.message = st ? "more than one statement in prepare" : "no statement in prepare";
    return std::unexpected(std::move(e));
  }
  return st;
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  auto st = prepare_raw(sql);
  if (!st) return std::unexpected(st.error());
  return Statement(*st, {}, {});
}

std::expected<Statement, DbError> Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* st = cache_->take(sql)) return Statement(st, cache_, std::string(sql));
  auto st = prepare_raw(sql);
  if (!st) return std::unexpected(st.error());
  return Statement(*st, cache_, std::string(sql));
}

std::int64_t Connection::last_insert_rowid() const noexcept {
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

int Connection::changes() const noexcept { return sqlite3_changes(db_); }

}  // namespace kovrin::app
