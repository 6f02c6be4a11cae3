#include "app/sqlite_util/call_logs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/db/rows.hpp"
#include "app/sqlite_util/row_readers.hpp"
#include "base/clock.hpp"
#include "base/os.hpp"

namespace kovrin::app {
namespace {

struct StoreLayout {
  std::string_view file_name;
  std::string_view pragmas;
  std::string_view schema;
};

// The interface log keeps the rollback journal and sets its busy timeout last; the MCP call
// log sets the timeout first and uses write-ahead logging.
constexpr StoreLayout kInterfaceLog{
    "interface-log.db",
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;",
    "CREATE TABLE IF NOT EXISTS interface_log ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts INTEGER NOT NULL, "
    "source TEXT NOT NULL, "
    "identity TEXT NOT NULL, "
    "tool TEXT NOT NULL, "
    "input_summary TEXT NOT NULL, "
    "result_summary TEXT NOT NULL, "
    "duration_ms INTEGER NOT NULL, "
    "status TEXT NOT NULL); "
    "CREATE INDEX IF NOT EXISTS idx_interface_log_ts ON interface_log(ts);"};

constexpr StoreLayout kMcpCallLog{
    "mcp-call-log.db",
    "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
    "CREATE TABLE IF NOT EXISTS mcp_calls ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts INTEGER NOT NULL, "
    "tool_name TEXT NOT NULL, "
    "status TEXT NOT NULL); "
    "CREATE INDEX IF NOT EXISTS idx_mcp_calls_ts ON mcp_calls(ts);"};

const StoreLayout& layout_of(internal::LogStore store) {
  return store == internal::LogStore::interface_log ? kInterfaceLog : kMcpCallLog;
}

// A failed opening attempt: the stage it failed in and SQLite's error.
struct StageError {
  std::string_view stage;
  DbError error;
};

// Found by retry_while_busy through argument-dependent lookup.
[[maybe_unused]] bool is_busy_or_locked(const StageError& e) noexcept {
  return kovrin::app::is_busy_or_locked(e.error);
}

std::int64_t now_unix_seconds() { return std::max<std::int64_t>(0, clock_now_unix_seconds()); }

constexpr std::uint32_t kDefaultRecentLimit = 50;
constexpr std::uint32_t kMaxRecentLimit = 100;

}  // namespace

namespace internal {

std::expected<Connection, std::string> open_log_store(const std::filesystem::path& library_root,
                                                      LogStore store, BusyRetry retry,
                                                      const std::function<void()>& before_attempt) {
  const StoreLayout& store_layout = layout_of(store);
  const std::filesystem::path index_dir = library_root / ".index";
  std::error_code ec;
  std::filesystem::create_directories(index_dir, ec);
  if (ec) return std::unexpected(fmt::format("创建 .index 目录失败：{}", ec.message()));
  const std::filesystem::path db_path = index_dir / store_layout.file_name;

  auto attempt = [&]() -> std::expected<Connection, StageError> {
    if (before_attempt) before_attempt();
    // No busy timeout yet: the pragma batch sets it, in the order each store needs.
    auto db = Connection::open(db_path, {.busy_timeout_ms = std::nullopt});
    if (!db) return std::unexpected(StageError{"打开连接失败", std::move(db.error())});
    if (auto r = db->execute_batch(store_layout.pragmas); !r)
      return std::unexpected(StageError{"设置 PRAGMA 失败", std::move(r.error())});
    if (auto r = db->execute_batch(store_layout.schema); !r)
      return std::unexpected(StageError{"初始化 schema 失败", std::move(r.error())});
    return std::move(*db);
  };
  auto opened = retry_while_busy(attempt, retry);
  if (!opened)
    return std::unexpected(fmt::format("{}（{}）：{}", opened.error().stage, store_layout.file_name,
                                       opened.error().error.message));
  return std::move(*opened);
}

}  // namespace internal

std::expected<Connection, std::string> open_interface_log_db(
    const std::filesystem::path& library_root) {
  return internal::open_log_store(library_root, internal::LogStore::interface_log, BusyRetry{}, {});
}

std::expected<Connection, std::string> open_mcp_call_log_db(
    const std::filesystem::path& library_root) {
  return internal::open_log_store(library_root, internal::LogStore::mcp_call_log, BusyRetry{}, {});
}

std::expected<std::int64_t, std::string> insert_interface_log(
    Connection& db, std::string_view source, std::string_view identity, std::string_view tool,
    std::string_view input_summary, std::string_view result_summary, std::int64_t duration_ms,
    std::string_view status) {
  auto fail = [](const DbError& e) {
    return std::unexpected(fmt::format("插入 interface-log 失败：{}", e.message));
  };
  auto st = db.prepare_cached(
      "INSERT INTO interface_log (ts, source, identity, tool, input_summary, result_summary, "
      "duration_ms, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!st) return fail(st.error());
  for (auto r :
       {st->bind_int(1, now_unix_seconds()), st->bind_text(2, source), st->bind_text(3, identity),
        st->bind_text(4, tool), st->bind_text(5, input_summary), st->bind_text(6, result_summary),
        st->bind_int(7, duration_ms), st->bind_text(8, status)})
    if (!r) return fail(r.error());
  if (auto r = st->execute(); !r) return fail(r.error());
  return db.last_insert_rowid();
}

json::Value interface_log_row_json(const InterfaceLogRow& row) {
  return json::Object{{"ts", row.ts},
                      {"source", row.source},
                      {"identity", row.identity},
                      {"tool", row.tool},
                      {"inputSummary", row.input_summary},
                      {"resultSummary", row.result_summary},
                      {"durationMs", row.duration_ms},
                      {"status", row.status}};
}

void serialize_interface_log_row(json::Writer& w, const InterfaceLogRow& row) {
  w.value(interface_log_row_json(row));
}

std::optional<bool> record_mcp_call(McpCallLogSlot& slot, const std::filesystem::path& library_root,
                                    std::string_view tool_name, std::string_view status) {
  auto held = slot.connection.lock();
  // A holder that failed left at worst an open connection or none: both are fine to use.
  auto guard = held ? std::move(*held) : std::move(held.error().guard);
  std::optional<Connection>& conn = *guard;

  bool opened_now = false;
  if (!conn) {
    auto db = open_mcp_call_log_db(library_root);
    if (!db) return std::nullopt;
    conn.emplace(std::move(*db));
    opened_now = true;
  }
  auto st =
      conn->prepare_cached("INSERT INTO mcp_calls (ts, tool_name, status) VALUES (?1, ?2, ?3)");
  if (st) {
    bool bound = st->bind_int(1, now_unix_seconds()) && st->bind_text(2, tool_name) &&
                 st->bind_text(3, status);
    // "插入 mcp-call-log 失败：…" is dropped: the log never fails the call it records.
    if (bound) (void)st->execute();
  }
  return opened_now;
}

namespace {

// The interface log is written through many connections of this process: one opened for each
// REST record, and the one each MCP context keeps. SQLite's busy handler polls, so among many
// threads writing at once one could keep losing the lock for longer than the busy time-out and
// its record would be dropped; taking turns here first leaves the time-out for other processes.
std::mutex& interface_log_writers() {
  static std::mutex writers;
  return writers;
}

}  // namespace

bool log_mcp_tool_call(McpCallLogSlot& slot, const std::filesystem::path& library_root,
                       std::string_view transport, std::string_view tool_name,
                       std::string_view outcome) {
  if (!record_mcp_call(slot, library_root, tool_name, outcome)) return false;
  const std::scoped_lock turn(interface_log_writers());
  // Opening the store costs a schema read and its pragma and schema batches: a server that
  // records every call keeps the connection instead, while the path still names its file.
  auto held = slot.interface_log.lock();
  auto guard = held ? std::move(*held) : std::move(held.error().guard);
  std::optional<KeptInterfaceLog>& kept = *guard;
  const std::filesystem::path db_path = library_root / ".index" / kInterfaceLog.file_name;
  if (kept && file_identity(db_path) != kept->file) kept.reset();
  auto insert = [&](Connection& db) {
    return insert_interface_log(db, transport, "local", tool_name, "arguments=<redacted>",
                                fmt::format("status={}", outcome), 0, outcome)
        .has_value();
  };
  if (!kept) {
    auto db = open_interface_log_db(library_root);
    if (!db) return true;
    const auto opened = file_identity(db_path);
    // Gone again as soon as it was made: written once through this connection, not kept.
    if (!opened) {
      (void)insert(*db);
      return true;
    }
    kept.emplace(KeptInterfaceLog{std::move(*db), *opened});
  }
  if (!insert(kept->db)) kept.reset();  // the next record opens the store afresh
  return true;
}

void log_mcp_refused_request(McpCallLogSlot& slot, const std::filesystem::path& library_root,
                             std::string_view reason) {
  (void)record_mcp_call(slot, library_root, "http", reason);
}

std::string_view path_without_query(std::string_view path) noexcept {
  return path.substr(0, std::min(path.find('?'), path.find('#')));
}

namespace {

void insert_rest_api_call(Connection& db, std::string_view token_name, std::string_view method,
                          std::string_view path, int status_code, std::int64_t duration_ms) {
  const std::string_view bare = path_without_query(path);
  const std::string code = std::to_string(status_code);
  (void)insert_interface_log(db, kLogSourceHttpApi, token_name, bare,
                             fmt::format("method={} path={}", method, bare),
                             fmt::format("status={}", code), duration_ms, code);
}

}  // namespace

void log_rest_api_call(const std::filesystem::path& library_root, std::string_view token_name,
                       std::string_view method, std::string_view path, int status_code,
                       std::int64_t duration_ms) {
  const std::scoped_lock turn(interface_log_writers());
  auto db = open_interface_log_db(library_root);
  if (!db) return;
  insert_rest_api_call(*db, token_name, method, path, status_code, duration_ms);
}

void log_rest_api_calls(const std::filesystem::path& library_root,
                        const std::vector<RestApiCallRow>& calls) {
  if (calls.empty()) return;
  const std::scoped_lock turn(interface_log_writers());
  auto db = open_interface_log_db(library_root);
  if (!db) return;
  // One commit for the lot; a failed BEGIN leaves each insert its own.
  const bool batch = db->execute_batch("BEGIN IMMEDIATE;").has_value();
  for (const RestApiCallRow& c : calls)
    insert_rest_api_call(*db, c.token_name, c.method, c.path, c.status_code, c.duration_ms);
  if (batch) (void)db->execute_batch("COMMIT;");
}

void spawn_log_write(std::function<void()> write) {
  // Bookkeeping only: a write that fails in any way is dropped after a log line.
  start_logged_detached_thread("kovrin_local_lib::sqlite_util::call_logs", "call log write",
                               std::move(write));
}

std::expected<json::Value, std::string> interface_log_recent(const std::filesystem::path& lib_path,
                                                             std::optional<std::uint32_t> limit) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  auto db = open_interface_log_db(lib_path);
  if (!db) return fail(std::move(db.error()));
  auto st = db->prepare(
      "SELECT ts, source, identity, tool, input_summary, result_summary, duration_ms, status "
      "FROM interface_log ORDER BY id DESC LIMIT ?1");
  if (!st) return fail(fmt::format("准备 interface-log 查询失败：{}", st.error().message));
  const std::uint32_t n = limit ? std::min(*limit, kMaxRecentLimit) : kDefaultRecentLimit;
  if (auto r = st->bind_int(1, n); !r)
    return fail(fmt::format("读取 interface-log 失败：{}", r.error().message));
  auto rows = collect_interface_log_rows(*st);
  if (!rows) return fail(fmt::format("解析 interface-log 失败：{}", rows.error().message));
  json::Array out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(interface_log_row_json(row));
  return json::Value(std::move(out));
}

std::expected<json::Value, AppError> mcp_call_count(const std::filesystem::path& lib_path) {
  // The log databases' messages carry no code: each is the "E-CMD-IO" error's detail.
  auto fail = [](std::string text) { return std::unexpected(plain_io_error(std::move(text))); };
  auto db = open_mcp_call_log_db(lib_path);
  if (!db) return fail(std::move(db.error()));
  auto n = query_single_int(*db, "SELECT COUNT(*) FROM mcp_calls");
  if (!n) return fail(fmt::format("查询 mcp-call-log 计数失败：{}", n.error().message));
  return json::Value(*n);
}

}  // namespace kovrin::app
