// The per-library logs of calls that reach a library from outside the window, both in the
// library's ".index" folder:
//  - interface-log.db: one row per MCP tool call and per local REST API request, in one common
//    shape, for the list of recent external calls;
//  - mcp-call-log.db: one short row per MCP tool call and per refused MCP HTTP request, for the
//    call counter.
// Both are bookkeeping only and never hold up the call they record: writers run on a thread
// nobody waits for, once the call's outcome is known, and drop every failure.
//
//   auto slot = std::make_shared<kovrin::app::McpCallLogSlot>();   // one per server context
//   kovrin::app::spawn_log_write([slot, root] {
//     if (kovrin::app::log_mcp_tool_call(*slot, root, "mcp_stdio", "search", "ok"))
//       report_telemetry("mcp.tool_called");
//   });
//
// Opening retries every 20 ms for up to 2 seconds while SQLite reports the database busy or
// locked; each store's pragma batch then sets a busy timeout of 5000 ms. Neither store prunes
// its rows. Timestamps are whole Unix seconds of the moment of the insert (0 before 1970).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/sqlite_util/store_rows.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/os.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

// The `source` texts of interface-log rows.
inline constexpr std::string_view kLogSourceMcpStdio = "mcp_stdio";
inline constexpr std::string_view kLogSourceMcpHttp = "mcp_http";
inline constexpr std::string_view kLogSourceHttpApi = "http_api";

// Opens `<library_root>/.index/interface-log.db`, creating the folder, the file, the table
// `interface_log` and its index when missing. Failures: "创建 .index 目录失败：<os error>", or
// "<stage>（interface-log.db）：<sqlite error>" with the stage "打开连接失败", "设置 PRAGMA 失败"
// or "初始化 schema 失败". Open one connection per write or read and drop it afterwards (an MCP
// server context keeps one in its McpCallLogSlot instead).
std::expected<Connection, std::string> open_interface_log_db(
    const std::filesystem::path& library_root);

// The same for `<library_root>/.index/mcp-call-log.db` (write-ahead logging, table
// `mcp_calls`); its failures name "mcp-call-log.db".
std::expected<Connection, std::string> open_mcp_call_log_db(
    const std::filesystem::path& library_root);

// Inserts one interface-log row stamped with the current time; gives its row id, or
// "插入 interface-log 失败：<sqlite error>".
std::expected<std::int64_t, std::string> insert_interface_log(
    Connection& db, std::string_view source, std::string_view identity, std::string_view tool,
    std::string_view input_summary, std::string_view result_summary, std::int64_t duration_ms,
    std::string_view status);

// The row's JSON object: ts, source, identity, tool, inputSummary, resultSummary, durationMs,
// status, in that order.
json::Value interface_log_row_json(const InterfaceLogRow& row);
// Writes that object into `w`.
void serialize_interface_log_row(json::Writer& w, const InterfaceLogRow& row);

// The interface log's connection an MCP server context keeps between its records, with the
// file it has open (device and inode): a record whose path names another file by then (the log
// was removed or replaced) opens the store again, so that its row lands where a fresh opening
// would put it.
struct KeptInterfaceLog {
  Connection db;
  FileIdentity file;
};

// The MCP call log's kept connection of one MCP server context: empty at creation, opened by
// the first record, closed when the slot goes away; beside it the context's interface-log
// connection, opened by the first interface-log row the context writes. Share it
// (std::shared_ptr) between the context's calls; give every context a fresh one.
struct McpCallLogSlot {
  PoisonMutex<std::optional<Connection>> connection;
  PoisonMutex<std::optional<KeptInterfaceLog>> interface_log;
};

// Records one MCP call (`status` "ok", "error", "method_not_found", or for refused HTTP
// requests "unauthorized" / "rate_limited"). Opens the store when the slot is empty; gives
// nothing when that fails (the slot stays empty, so the next record tries again), true when
// this call opened it, false when it was open already. A failed insert is dropped and still
// gives true or false. A slot poisoned by a failed holder is used unchanged.
std::optional<bool> record_mcp_call(McpCallLogSlot& slot, const std::filesystem::path& library_root,
                                    std::string_view tool_name, std::string_view status);

// The writers, each meant to run through spawn_log_write once the outcome is known.

// An MCP tool call: records it in the MCP call log and, only when that store was available,
// writes the interface-log row (identity "local", arguments never stored) through the slot's
// kept interface-log connection (opened when missing, when the log's path names another file
// than the one it has open, and after a failed insert; a failed opening drops the row). `transport`
// is kLogSourceMcpStdio or kLogSourceMcpHttp. Gives whether the call log was available: the caller
// reports its tool-call telemetry only then.
bool log_mcp_tool_call(McpCallLogSlot& slot, const std::filesystem::path& library_root,
                       std::string_view transport, std::string_view tool_name,
                       std::string_view outcome);

// A request that the MCP HTTP transport refused (`reason` "unauthorized" or "rate_limited"):
// one MCP call-log row with the tool name "http", through the transport's own slot.
void log_mcp_refused_request(McpCallLogSlot& slot, const std::filesystem::path& library_root,
                             std::string_view reason);

// A local REST API request: one interface-log row with the access token's name as identity.
// The path is stored without its query string (and fragment), so that tokens or other values
// passed in a query never reach the log.
void log_rest_api_call(const std::filesystem::path& library_root, std::string_view token_name,
                       std::string_view method, std::string_view path, int status_code,
                       std::int64_t duration_ms);

// Several such requests of one library at once, in one transaction of one connection (rows in
// the order given); the same rows as one log_rest_api_call each.
struct RestApiCallRow {
  std::string token_name;
  std::string method;
  std::string path;
  int status_code = 0;
  std::int64_t duration_ms = 0;
};
void log_rest_api_calls(const std::filesystem::path& library_root,
                        const std::vector<RestApiCallRow>& calls);

// `path` up to its first "?" or "#".
std::string_view path_without_query(std::string_view path) noexcept;

// Runs `write` on a new detached thread and returns at once. An exception leaving `write`,
// or a thread that cannot be started, drops the write.
void spawn_log_write(std::function<void()> write);

// The `interface_log_recent` command: the newest rows first, at most `limit` (50 when none is
// given, never more than 100), as an array of interface_log_row_json objects. Failures (the
// open's text, "准备 interface-log 查询失败：…", "读取 interface-log 失败：…",
// "解析 interface-log 失败：…") are answered as the text itself (the command's reply is then a
// JSON string, which the interface shows as it is), not as an application error.
std::expected<json::Value, std::string> interface_log_recent(const std::filesystem::path& lib_path,
                                                             std::optional<std::uint32_t> limit);

// The `mcp_call_count` command: the number of rows in the MCP call log. Failures: the open's
// text or "查询 mcp-call-log 计数失败：…", as the "E-CMD-IO" error of the text.
std::expected<json::Value, AppError> mcp_call_count(const std::filesystem::path& lib_path);

namespace internal {
enum class LogStore { interface_log, mcp_call_log };
// The opening procedure with its retry policy and a hook run before every attempt, for tests.
std::expected<Connection, std::string> open_log_store(const std::filesystem::path& library_root,
                                                      LogStore store, BusyRetry retry,
                                                      const std::function<void()>& before_attempt);
}  // namespace internal

}  // namespace kovrin::app
