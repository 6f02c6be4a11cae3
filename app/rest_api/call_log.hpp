// The REST API's own call log, `<library>/.index/http-api-call-log.db` (table
// `http_api_call_log`: ts, token_name, method, path, status, duration_ms), and the recording of
// one request: that row, the library's interface-log row (through the interface-log writer)
// and the telemetry event "http.api_called", each whatever became of the others.
//
//   auto recorder = std::make_shared<HttpApiCallRecorder>(post_to_pool);
//   recorder->record(record);   // returns at once; nobody waits for the write
//
// The call log is opened once per batch of records, without retry; its rows are never pruned.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Writes the three traces of each request (the call-log rows in one transaction, the
// interface-log rows in another); drops every failure. Blocks: run it on a worker.
void write_http_api_call_records(const std::vector<HttpApiCallRecord>& records) noexcept;

// The recording of one server run: record() queues and returns at once; one job at a time,
// handed to `post` (a blocking worker), writes whatever has queued up, so a burst of requests
// costs a few transactions and one worker instead of one worker per request.
class HttpApiCallRecorder : public std::enable_shared_from_this<HttpApiCallRecorder> {
 public:
  using Post = std::function<void(std::function<void()>)>;
  explicit HttpApiCallRecorder(Post post) : post_(std::move(post)) {}
  void record(HttpApiCallRecord record);

 private:
  void drain();
  Post post_;
  std::mutex mu_;
  std::vector<HttpApiCallRecord> queue_;
  bool draining_ = false;
};

// The `http_api_call_count` command: the rows of the library's call log (the store is created
// when missing). Failures are the E-CMD-IO error of the open's text or
// "查询 http-api-call-log 计数失败：…".
std::expected<json::Value, AppError> http_api_call_count(const std::filesystem::path& lib_path);

}  // namespace kovrin::app
