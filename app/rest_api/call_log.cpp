/*
 * Records REST API requests and counts them. A request enters through record(), which queues it
 * under a mutex and posts a drain job only if none is active; the job takes the queue in batches
 * and writes each batch to the call log, the interface log and telemetry. Writers in this process
 * take turns on the call log file. The count command opens the same database by the same function,
 * so whichever comes first creates the schema.
 */
#include "app/rest_api/call_log.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/db/rows.hpp"
#include "app/sqlite_util/call_logs.hpp"
#include "base/clock.hpp"
#include "base/telemetry.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

std::expected<Connection, std::string> open_http_api_call_log_db(const fs::path& library_root) {
  const fs::path index_dir = library_root / ".index";
  std::error_code ec;
  fs::create_directories(index_dir, ec);
  if (ec) return std::unexpected("创建 .index 目录失败：" + ec.message());
  auto db = Connection::open(index_dir / "http-api-call-log.db", {.busy_timeout_ms = std::nullopt});
  if (!db) return std::unexpected("打开 http-api-call-log.db 失败：" + db.error().message);
  if (auto r = db->execute_batch(
          "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
      !r)
    return std::unexpected("设置 PRAGMA 失败：" + r.error().message);
  if (auto r = db->execute_batch(
          "CREATE TABLE IF NOT EXISTS http_api_call_log ("
          "id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "ts INTEGER NOT NULL, "
          "token_name TEXT NOT NULL, "
          "method TEXT NOT NULL, "
          "path TEXT NOT NULL, "
          "status INTEGER NOT NULL, "
          "duration_ms INTEGER NOT NULL); "
          "CREATE INDEX IF NOT EXISTS idx_http_api_call_log_ts ON http_api_call_log(ts);");
      !r)
    return std::unexpected("初始化 schema 失败：" + r.error().message);
  return std::move(*db);
}

namespace {

// Writers of this process take turns: one opening the file before its busy timeout is set
// would find it locked by another and lose its rows.
std::mutex& call_log_writers() {
  static std::mutex writers;
  return writers;
}

void write_call_log_rows(const std::vector<HttpApiCallRecord>& records) {
  const std::scoped_lock turn(call_log_writers());
  // The first record picks the database for the whole batch, so a batch must not be empty and must
  // not mix libraries.
  auto db = open_http_api_call_log_db(records.front().library_root);
  if (!db) return;
  // IMMEDIATE takes the write lock now instead of at the first insert. If it fails, the inserts
  // still run, each committing by itself, and the COMMIT below is skipped.
  const bool batch = db->execute_batch("BEGIN IMMEDIATE;").has_value();
  // One time for the whole batch, taken when it is written and not when the requests came in; a
  // clock before 1970 gives 0.
  const std::int64_t ts = std::max<std::int64_t>(0, clock_now_unix_seconds());
  for (const HttpApiCallRecord& r : records) {
    auto st = db->prepare_cached(
        "INSERT INTO http_api_call_log (ts, token_name, method, path, status, duration_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (st && st->bind_int(1, ts) && st->bind_text(2, r.token_name) && st->bind_text(3, r.method) &&
        st->bind_text(4, r.path) && st->bind_int(5, r.status) && st->bind_int(6, r.duration_ms)) {
      // "插入 http-api-call-log 失败：…" is dropped: the log never touches the answer.
      (void)st->execute();
    }
  }
  if (batch) (void)db->execute_batch("COMMIT;");
}

}  // namespace

void write_http_api_call_records(const std::vector<HttpApiCallRecord>& records) noexcept {
  if (records.empty()) return;
  // The two stores have separate try blocks, so an exception from the first still lets the second
  // and the telemetry run.
  try {
    write_call_log_rows(records);
  } catch (...) {
  }
  try {
    std::vector<RestApiCallRow> rows;
    rows.reserve(records.size());
    for (const HttpApiCallRecord& r : records)
      rows.push_back({r.token_name, r.method, r.path, r.status, r.duration_ms});
    log_rest_api_calls(records.front().library_root, rows);
  } catch (...) {
  }
  for (const HttpApiCallRecord& r : records)
    emit_telemetry_event("http.api_called",
                         json::Object{{"method", json::Value(r.method)},
                                      {"path", json::Value(r.path)},
                                      {"status", json::Value(r.status)},
                                      {"duration_ms", json::Value(r.duration_ms)}});
}

void HttpApiCallRecorder::record(HttpApiCallRecord record) {
  bool start = false;
  {
    std::lock_guard hold(mu_);
    queue_.push_back(std::move(record));
    // Two records in quick succession: the first finds draining_ false, sets it and starts a job;
    // the second finds it true and only queues, as the running job will pick it up.
    start = !std::exchange(draining_, true);
  }
  // Posted after the lock is released, so a post_ that runs the job at once does not lock mu_
  // twice. The captured pointer keeps the recorder alive until the job ends; the recorder must
  // therefore be owned by a shared_ptr.
  if (start) post_([self = shared_from_this()] { self->drain(); });
}

void HttpApiCallRecorder::drain() {
  while (true) {
    std::vector<HttpApiCallRecord> batch;
    {
      std::lock_guard hold(mu_);
      if (queue_.empty()) {
        // Cleared under the same lock that saw the queue empty. A concurrent record() is thus
        // either seen by this check or finds false and starts a new job, and no record is left
        // waiting.
        draining_ = false;
        return;
      }
      // Takes everything queued and leaves the queue empty, so the slow write below runs without
      // the lock and record() is not held up by the disk.
      batch.swap(queue_);
    }
    write_http_api_call_records(batch);
  }
}

std::expected<json::Value, AppError> http_api_call_count(const fs::path& lib_path) {
  auto fail = [](std::string text) {
    return std::unexpected(app_error_from_message(std::move(text)));
  };
  auto db = open_http_api_call_log_db(lib_path);
  if (!db) return fail(std::move(db.error()));
  auto n = query_single_int(*db, "SELECT COUNT(*) FROM http_api_call_log");
  if (!n) return fail("查询 http-api-call-log 计数失败：" + n.error().message);
  return json::Value(*n);
}

}  // namespace kovrin::app
