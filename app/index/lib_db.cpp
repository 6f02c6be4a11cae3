#include "app/index/lib_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "app/db/rows.hpp"
#include "app/index/index_internal.hpp"
#include "app/index/migrations.hpp"
#include "app/index/segmenter.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

using index_internal::exec_batch;
using index_internal::exec_bound;

constexpr std::string_view kBaseSchema =
    "CREATE VIRTUAL TABLE IF NOT EXISTS questions USING fts5("
    "qid UNINDEXED, subject UNINDEXED, qtype UNINDEXED, kind UNINDEXED, "
    "choice_arity UNINDEXED, chapter UNINDEXED, tags UNINDEXED, src_file UNINDEXED, body, "
    "tokenize='trigram');"
    "CREATE VIRTUAL TABLE IF NOT EXISTS questions_jieba USING fts5("
    "qid UNINDEXED, subject UNINDEXED, src_file UNINDEXED, body_jieba, "
    "tokenize='unicode61 remove_diacritics 0');"
    "CREATE TABLE IF NOT EXISTS files("
    "path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL, "
    "hash TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS docs("
    "qid TEXT PRIMARY KEY, src_file TEXT NOT NULL, raw TEXT NOT NULL, "
    "content_hash TEXT NOT NULL DEFAULT '', p_value REAL, difficulty INTEGER, year INTEGER, "
    "score REAL, source TEXT NOT NULL DEFAULT '', points TEXT NOT NULL DEFAULT '', "
    "content_flags INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS i_docs_src ON docs(src_file);"
    "CREATE INDEX IF NOT EXISTS i_docs_hash ON docs(content_hash);"
    "CREATE TABLE IF NOT EXISTS schema_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folder_members("
    "folder_id TEXT NOT NULL, qid TEXT NOT NULL, PRIMARY KEY(folder_id, qid));"
    "CREATE INDEX IF NOT EXISTS idx_folder_members_qid ON folder_members(qid);";

// `docs_hashes` and `question_embeddings` are kept: cached vectors and hashes outlive a
// recreation, and every reader of `docs_hashes` joins the live `docs` rows.
constexpr std::string_view kDropTables =
    "DROP TABLE IF EXISTS questions;"
    "DROP TABLE IF EXISTS questions_jieba;"
    "DROP TABLE IF EXISTS question_rowids;"
    "DROP TABLE IF EXISTS question_rows;"
    "DROP TABLE IF EXISTS docs;"
    "DROP TABLE IF EXISTS files;"
    "DROP TABLE IF EXISTS folder_members;"
    "DROP TABLE IF EXISTS schema_meta;";

// A signed decimal 64-bit integer: optional sign, then digits only, no overflow.
std::optional<std::int64_t> parse_strict_i64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value is still accepted.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The text value stored under `key`, none when the table or row is missing, the value is not
// text, or it cannot be read.
std::optional<std::string> schema_meta_text(Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT v FROM schema_meta WHERE k=?1");
  if (!st || !st->bind_text(1, key)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row || st->column_type(0) != ColumnType::Text) return std::nullopt;
  auto v = st->read_text(0);
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool version_is_current(Connection& conn) {
  auto v = schema_meta_text(conn, "version");
  if (!v) return false;
  auto n = parse_strict_i64(*v);
  return n && *n == 8;
}

bool segmenter_is_current(Connection& conn) {
  auto v = schema_meta_text(conn, "tokenizer_dict_version");
  return v && *v == tokenizer_dict_version();
}

// The tables of the base schema: an index lacking one of them is brought up to date.
constexpr std::string_view kBaseTablesCount =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
    "('questions','questions_jieba','files','docs','schema_meta','folder_members')";

// How long one wait for the write lock lasts before the index is read again.
constexpr int kLockProbeMs = 50;

// Why an opening failed: the message callers see, and whether it failed because the index
// cannot be written here (a read-only folder, file or file system).
struct OpenFailure {
  std::string message;
  bool unwritable = false;
};

bool is_unwritable(const DbError& e) noexcept {
  const int p = e.primary_code();
  return p == SQLITE_READONLY || p == SQLITE_CANTOPEN || p == SQLITE_PERM;
}

OpenFailure failure_of(const DbError& e) { return {e.message, is_unwritable(e)}; }

// The wrapper adds the path to an open failure; the index reports SQLite's message alone.
std::string open_error_text(const DbError& e, const std::filesystem::path& path) {
  std::string suffix = ": " + path.string();
  std::string msg = e.message;
  if (msg.size() > suffix.size() && msg.ends_with(suffix)) msg.resize(msg.size() - suffix.size());
  return msg;
}

// Whether the index needs no change: every base table exists, the version and segmenter
// records are current and every migration is recorded. Reads only, so a reader of a current
// index never waits for a writer and never needs to write. Fails with SQLite's error.
std::expected<bool, DbError> index_is_current(Connection& conn) {
  {
    auto st = conn.prepare(kBaseTablesCount);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto n = st->read_int(0);
    if (!n) return std::unexpected(n.error());
    if (*n != 6) return false;
  }
  std::map<std::string, std::string, std::less<>> records;
  {
    auto st = conn.prepare("SELECT k, v FROM schema_meta");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (st->column_type(0) != ColumnType::Text || st->column_type(1) != ColumnType::Text)
        continue;
      auto k = st->read_text(0);
      auto v = st->read_text(1);
      if (k && v) records.emplace(std::move(*k), std::move(*v));
    }
  }
  auto version = records.find("version");
  if (version == records.end()) return false;
  auto n = parse_strict_i64(version->second);
  if (!n || *n != 8) return false;
  auto segmenter = records.find("tokenizer_dict_version");
  if (segmenter == records.end() || segmenter->second != tokenizer_dict_version()) return false;
  for (std::string_view name : kIndexMigrationNames) {
    auto it = records.find(name);
    if (it == records.end() || it->second != "1") return false;
  }
  return true;
}

// Drops an outdated index, creates the base schema and its records and runs the migrations,
// all in one transaction that holds the write lock from before the version is read: a second
// opener waits for it (busy timeout) and then finds the index done, instead of repeating
// steps that another process made meanwhile. Migrations before a failing one stay committed.
std::expected<void, OpenFailure> bring_up_to_date(Connection& c) {
  // The lock is asked for in short waits, and between them the index is read again: an opener
  // that came while another made the index finds it current once that one committed, and does
  // not queue behind the writes that follow (a first scan writes for minutes).
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (true) {
    sqlite3_busy_timeout(c.raw(), kLockProbeMs);
    auto locked = c.execute_batch("BEGIN IMMEDIATE");
    sqlite3_busy_timeout(c.raw(), kBusyTimeoutMs);
    if (locked) break;
    if (!is_busy_or_locked(locked.error()) || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(failure_of(locked.error()));
    auto current = index_is_current(c);
    if (!current) return std::unexpected(failure_of(current.error()));
    if (*current) return {};
  }
  auto abandon = [&](std::string message) -> std::expected<void, OpenFailure> {
    index_internal::rollback_if_open(c);
    return std::unexpected(OpenFailure{std::move(message)});
  };

  std::int64_t files_tables = 0;
  {
    auto st = c.prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='files'");
    if (!st) return abandon(st.error().message);
    auto row = st->step();
    if (!row) return abandon(row.error().message);
    if (*row) {
      auto n = st->read_int(0);
      if (!n) return abandon(n.error().message);
      files_tables = *n;
    }
  }

  const bool current = version_is_current(c) && segmenter_is_current(c);
  if (files_tables > 0 && !current) {
    if (auto r = exec_batch(c, kDropTables); !r) return abandon(r.error().message);
  }
  if (auto r = exec_batch(c, kBaseSchema); !r) return abandon(r.error().message);
  if (!schema_meta_text(c, "version")) {
    if (auto r = exec_bound(c, "INSERT OR IGNORE INTO schema_meta(k, v) VALUES ('version', ?1)",
                            {kIndexSchemaVersion});
        !r)
      return abandon(r.error().message);
  }
  if (!segmenter_is_current(c)) {
    if (auto r = exec_bound(c,
                            "INSERT OR REPLACE INTO schema_meta(k, v) VALUES "
                            "('tokenizer_dict_version', ?1)",
                            {tokenizer_dict_version()});
        !r)
      return abandon(r.error().message);
  }
  auto migrated = run_index_migrations(c);
  auto committed = exec_batch(c, "COMMIT");
  if (!migrated) {
    if (!committed) index_internal::rollback_if_open(c);
    return std::unexpected(OpenFailure{migrated.error().message});
  }
  if (!committed) return abandon(committed.error().message);
  return {};
}

std::expected<LibIndex, OpenFailure> open_for_writing(const std::filesystem::path& root) {
  const std::filesystem::path dir = root / ".index";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    const bool unwritable = ec == std::errc::permission_denied ||
                            ec == std::errc::read_only_file_system ||
                            ec == std::errc::operation_not_permitted;
    return std::unexpected(OpenFailure{"建 .index 目录失败：" + ec.message(), unwritable});
  }

  const std::filesystem::path db_path = dir / "lib.db";
  auto conn = Connection::open(db_path, {.read_only = false,
                                         .create = true,
                                         .busy_timeout_ms = kBusyTimeoutMs,
                                         .wal = false,
                                         .uri = true,
                                         .no_mutex = true});
  if (!conn) {
    OpenFailure f = failure_of(conn.error());
    f.message = open_error_text(conn.error(), db_path);
    return std::unexpected(std::move(f));
  }

  // Switching a new database to WAL needs it alone for a moment, and SQLite answers a second
  // opener that holds a read lock of its own with "database is locked" at once, without the
  // busy handler: the switch is tried again within the busy timeout.
  auto pragmas = retry_while_busy(
      [&] {
        return conn->execute_batch(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
      },
      BusyRetry{.interval = std::chrono::milliseconds(5),
                .window = std::chrono::milliseconds(kBusyTimeoutMs)});
  if (!pragmas) return std::unexpected(failure_of(pragmas.error()));
  if (auto r = exec_batch(*conn, "PRAGMA cache_size=-65536; PRAGMA mmap_size=268435456;"); !r)
    log_warn("kovrin_local_lib::index",
             "[index] cache_size/mmap_size 调优失败，回退默认页缓存：" + r.error().message);

  LibIndex index{root, std::move(*conn)};
  auto current = index_is_current(index_internal::conn_of(index));
  if (!current) return std::unexpected(failure_of(current.error()));
  if (!*current) {
    if (auto r = bring_up_to_date(index_internal::conn_of(index)); !r)
      return std::unexpected(std::move(r.error()));
  }
  return index;
}

// `path` as an SQLite URI naming the file, with the query characters of the path escaped.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  std::string uri = "file://";
  for (char c : abs.string()) {
    if (c == '%' || c == '?' || c == '#')
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      uri += c;
  }
  uri += '?';
  uri += query;
  return uri;
}

// A write-ahead log that holds pages: the database file alone is then not the whole index.
bool wal_holds_pages(const std::filesystem::path& db_path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(db_path.string() + "-wal", ec);
  return !ec && size > 0;
}

// Opens an existing index that cannot be written here, for reading. First read-only, which
// reads the write-ahead log through the shared-memory file when both are there; when the
// folder allows neither and no log holds pages, the database file is the whole index and is
// read as unchanging. A current index is required: an outdated one needs a writer.
std::expected<LibIndex, IndexError> open_read_only(const std::filesystem::path& root,
                                                   const std::filesystem::path& db_path,
                                                   const OpenFailure& writing) {
  for (std::string_view mode : {"mode=ro", "immutable=1"}) {
    if (mode == "immutable=1" && wal_holds_pages(db_path)) break;
    auto conn = Connection::open(file_uri(db_path, mode), {.read_only = true,
                                                           .create = false,
                                                           .busy_timeout_ms = kBusyTimeoutMs,
                                                           .wal = false,
                                                           .uri = true,
                                                           .no_mutex = true});
    if (!conn) break;
    (void)conn->execute_batch("PRAGMA cache_size=-65536;");
    auto current = index_is_current(*conn);
    if (!current) {
      // The log and its shared-memory file can be neither opened nor made here.
      if (is_unwritable(current.error())) continue;
      return std::unexpected(IndexError(current.error()));
    }
    if (!*current) return std::unexpected("索引需要更新，但题库不可写入：" + writing.message);
    log_info("kovrin_local_lib::index", "[index] 题库不可写入，索引以只读方式打开",
             {{"reason", writing.message}, {"mode", mode}});
    return LibIndex{root, std::move(*conn)};
  }
  return std::unexpected(writing.message);
}

}  // namespace

std::expected<LibIndex, IndexError> open_library_index(const std::filesystem::path& root) {
  auto index = open_for_writing(root);
  if (!index) return std::unexpected(std::move(index.error().message));
  return std::move(*index);
}

std::expected<LibIndex, IndexError> open_library_index_for_reading(
    const std::filesystem::path& root) {
  auto index = open_for_writing(root);
  if (index) return std::move(*index);
  const std::filesystem::path db_path = root / ".index" / "lib.db";
  std::error_code ec;
  if (!index.error().unwritable || !std::filesystem::is_regular_file(db_path, ec))
    return std::unexpected(std::move(index.error().message));
  return open_read_only(root, db_path, index.error());
}

std::expected<LibIndex, IndexError> open_library_index_read_only(
    const std::filesystem::path& root) {
  const std::filesystem::path db_path = root / ".index" / "lib.db";
  auto conn = Connection::open(file_uri(db_path, "mode=ro"), {.read_only = true,
                                                              .create = false,
                                                              .busy_timeout_ms = kBusyTimeoutMs,
                                                              .wal = false,
                                                              .uri = true,
                                                              .no_mutex = true});
  if (!conn) return std::unexpected(open_error_text(conn.error(), db_path));
  // The pages come from the mapped file; the cache only holds what the map cannot serve.
  (void)conn->execute_batch("PRAGMA cache_size=-8192; PRAGMA mmap_size=268435456;");
  auto current = index_is_current(*conn);
  if (!current) return std::unexpected(IndexError(current.error()));
  if (!*current) return std::unexpected(std::string("索引需要更新"));
  return LibIndex{root, std::move(*conn)};
}

bool index_is_read_only(LibIndex& index) {
  return sqlite3_db_readonly(index_internal::conn_of(index).raw(), "main") == 1;
}

bool index_is_of_library(const LibIndex& index, const std::filesystem::path& root) {
  // The folders themselves are compared, links followed: two looks instead of resolving each
  // path a component at a time, for a question asked by every write into the library.
  struct stat a {};
  struct stat b {};
  return ::stat(index.root.c_str(), &a) == 0 && ::stat(root.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

// The statements that drop every view and table of the database: views first, then full-text
// tables (their own tables go with them), then the rest. SQLite quotes each name.
constexpr const char* kDropStatements =
    "SELECT 'DROP ' || upper(type) || ' IF EXISTS \"' || replace(name, '\"', '\"\"') || '\";' "
    "FROM sqlite_master WHERE type='view' OR (type='table' AND name NOT LIKE 'sqlite_%') "
    "ORDER BY type='table', sql NOT LIKE 'CREATE VIRTUAL TABLE%'";

// Every table of the database dropped in one write transaction: the other connections see the
// empty schema at their next statement.
std::expected<void, DbError> drop_every_table(Connection& conn) {
  if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto dropped = [&]() -> std::expected<void, DbError> {
    auto st = conn.prepare(kDropStatements);
    if (!st) return std::unexpected(st.error());
    auto drops = collect_rows<std::string>(*st, [](const Statement& r) { return r.read_text(0); });
    if (!drops) return std::unexpected(drops.error());
    for (const std::string& drop : *drops)
      if (auto r = conn.execute_batch(drop); !r) return r;
    return conn.execute_batch("COMMIT");
  }();
  if (!dropped) index_internal::rollback_if_open(conn);
  return dropped;
}

}  // namespace

std::expected<bool, EmptyIndexFailure> empty_library_index(const std::filesystem::path& root) {
  const std::filesystem::path db_path = root / ".index" / "lib.db";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(db_path, ec))) return false;
  auto conn = Connection::open(db_path, {.create = false, .busy_timeout_ms = kBusyTimeoutMs});
  if (!conn) return std::unexpected(EmptyIndexFailure{open_error_text(conn.error(), db_path)});
  auto dropped = drop_every_table(*conn);
  if (dropped) return true;
  if (is_busy_or_locked(dropped.error()))
    return std::unexpected(EmptyIndexFailure{dropped.error().message, true});
  // A file too damaged to drop its tables: SQLite's reset flag makes the next VACUUM write an
  // empty database over it. That needs the file alone, which a damaged index is in practice.
  sqlite3* db = conn->raw();
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr) != SQLITE_OK)
    return std::unexpected(EmptyIndexFailure{sqlite3_errmsg(db)});
  auto vacuumed = conn->execute_batch("VACUUM");
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
  if (!vacuumed)
    return std::unexpected(
        EmptyIndexFailure{vacuumed.error().message, is_busy_or_locked(vacuumed.error())});
  return true;
}

void read_index_without_memory_map(LibIndex& index) {
  (void)index_internal::conn_of(index).execute_batch("PRAGMA mmap_size=0;");
}

}  // namespace kovrin::app
