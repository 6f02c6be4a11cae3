// Recording cost: 8 threads record 100,000 events each (KOVRIN_BENCH_EVENTS sets another count)
// with consent on, against a bare loop that runs the same four statements (history insert and
// prune, queue insert and trim) on one SQLite connection. Build and run on demand:
//
//   cmake --build build --target kovrin_app_bench
//   build/bin/kovrin_app_bench --benchmark_filter=Telemetry
//
// The stores are files in KOVRIN_BENCH_DIR when set, else in a fresh folder under /dev/shm
// (tmpfs: the figures measure the work, not the disk's flush latency), else in memory.
// Compare items_per_second of the two; Time of the recording run is the caller's wall time
// per event, lock waits included.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/db/sqlite.hpp"
#include "app/telemetry/events.hpp"
#include "app/telemetry/state.hpp"
#include "base/clock.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 8;

// 100,000 unless KOVRIN_BENCH_EVENTS asks for another count (for a quick look).
int events_per_thread() {
  const char* v = std::getenv("KOVRIN_BENCH_EVENTS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 100000;
}

fs::path bench_dir() {
  if (const char* d = std::getenv("KOVRIN_BENCH_DIR"); d && *d) {
    std::string tmpl = (fs::path(d) / "kovrin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) return tmpl;
  }
  if (fs::is_directory("/dev/shm")) {
    std::string tmpl = "/dev/shm/kovrin-bench-XXXXXX";
    if (::mkdtemp(tmpl.data())) return tmpl;
  }
  return {};
}

TelemetryProperties sample_properties(int i) {
  return {{"resultCount", json::Value(static_cast<std::uint64_t>(i % 5000))},
          {"subject", json::Value("数学")},
          {"filePath", json::Value("/home/t/items/q.kvq")},
          {"durationMs", json::Value(static_cast<std::uint64_t>(i % 300))}};
}

std::unique_ptr<TelemetryState> g_state;
fs::path g_dir;

void BM_TelemetryRecord8Threads(benchmark::State& st) {
  if (st.thread_index() == 0) {
    g_dir = bench_dir();
    TelemetryServices services;  // nothing outside is asked
    auto dir = g_dir.empty() ? std::expected<fs::path, std::string>(std::unexpected("memory"))
                             : std::expected<fs::path, std::string>(g_dir);
    g_state = std::move(*open_telemetry_state(dir, std::nullopt, services));
    g_state->consent.store(kConsentOn);
    set_cached_distinct_id(*g_state, "0123456789abcdef");
  }
  int i = 0;
  for (auto _ : st) {
    TelemetryEvent ev = new_telemetry_event("search.done", sample_properties(i++));
    record_telemetry_event(*g_state, ev);
  }
  st.SetItemsProcessed(st.iterations());
  if (st.thread_index() == 0) {
    st.counters["stores_on_files"] = g_dir.empty() ? 0 : 1;
    // Every event must have been kept: the history holds one row per recorded event.
    auto h = g_state->history.lock();
    auto count = (*h)->prepare("SELECT COUNT(*) FROM telemetry_history");
    if (count && *count->step())
      st.counters["history_rows"] = static_cast<double>(count->read_int(0).value_or(-1));
    g_state.reset();
    if (!g_dir.empty()) fs::remove_all(g_dir);
  }
}
BENCHMARK(BM_TelemetryRecord8Threads)
    ->Threads(kThreads)
    ->Iterations(events_per_thread())
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same statements with values prepared outside the loop, one connection, one thread.
void BM_TelemetryBareStatements(benchmark::State& st) {
  const fs::path dir = bench_dir();
  auto db = Connection::open(dir.empty() ? fs::path(":memory:") : dir / "bare.db");
  (void)db->execute_batch(
      "CREATE TABLE telemetry_events (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER "
      "NOT NULL, event_json TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE telemetry_history (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER "
      "NOT NULL, event TEXT NOT NULL, properties_json TEXT NOT NULL);"
      "CREATE INDEX idx_telemetry_history_created_at ON telemetry_history(created_at);"
      "PRAGMA journal_mode=DELETE;");
  auto ins_h = db->prepare(
      "INSERT INTO telemetry_history (created_at, event, properties_json) VALUES (?, ?, ?)");
  auto prune = db->prepare("DELETE FROM telemetry_history WHERE created_at < ?");
  auto ins_q = db->prepare("INSERT INTO telemetry_events (created_at, event_json) VALUES (?, ?)");
  auto trim = db->prepare(
      "DELETE FROM telemetry_events WHERE id NOT IN (SELECT id FROM telemetry_events ORDER BY id "
      "DESC LIMIT 1000)");
  const std::string props =
      R"({"durationMs":12,"resultCountBucket":"50-200","subjectBucket":"math"})";
  const std::string event =
      R"({"event":"search.done","distinct_id":"0123456789abcdef","properties":)" + props + "}";
  for (auto _ : st) {
    const std::int64_t now = clock_now_unix_ms();
    (void)ins_h->bind_int(1, now);
    (void)ins_h->bind_text(2, "search.done");
    (void)ins_h->bind_text(3, props);
    (void)ins_h->execute();
    (void)prune->bind_int(1, now - 2592000000LL);
    (void)prune->execute();
    (void)ins_q->bind_int(1, now);
    (void)ins_q->bind_text(2, event);
    (void)ins_q->execute();
    (void)trim->execute();
  }
  st.SetItemsProcessed(st.iterations());
  ins_h = std::unexpected(DbError{});
  prune = std::unexpected(DbError{});
  ins_q = std::unexpected(DbError{});
  trim = std::unexpected(DbError{});
  db = std::unexpected(DbError{});
  if (!dir.empty()) fs::remove_all(dir);
}
BENCHMARK(BM_TelemetryBareStatements)
    ->Iterations(kThreads* events_per_thread())
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kovrin::app
