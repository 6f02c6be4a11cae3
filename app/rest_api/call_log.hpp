// The REST API's own call log, `<library>/.index/http-api-call-log.db` (table
// `http_api_call_log`: ts, token_name, method, path, status, duration_ms), and the recording of
// one request: that row, the library's interface-log row (through the interface-log writer)
// and the telemetry event "http.api_called", each whatever became of the others.
//
//   pool.post([=] { write_http_api_call_records(record); });   // nobody waits for it
//
// The call log is opened once per record, without retry; its rows are never pruned.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

struct HttpApiCallRecord {
  std::filesystem::path library_root;
  std::string token_name;
  std::string method;
  std::string path;
  std::uint16_t status = 0;
  std::int64_t duration_ms = 0;
};

// Creates `.index` and opens the call log with its schema. Failures: "创建 .index 目录失败：…",
// "打开 http-api-call-log.db 失败：…", "设置 PRAGMA 失败：…", "初始化 schema 失败：…".
std::expected<Connection, std::string> open_http_api_call_log_db(
    const std::filesystem::path& library_root);

// Writes the three traces of one request; drops every failure. Blocks: run it on a worker.
void write_http_api_call_records(const HttpApiCallRecord& record) noexcept;

// The `http_api_call_count` command: the rows of the library's call log (the store is created
// when missing). Failures are the E-CMD-IO error of the open's text or
// "查询 http-api-call-log 计数失败：…".
std::expected<json::Value, AppError> http_api_call_count(const std::filesystem::path& lib_path);

}  // namespace kovrin::app
