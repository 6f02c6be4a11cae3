/*
 * Opens the three SQLite stores behind telemetry (upload queue, local history, daily performance
 * samples), builds the shared state around them and holds the SQL run on the queue and the
 * history. Each store tries its file first and falls back to memory by itself, so a damaged file
 * costs persistence and not the whole state. The SQL functions take a bare connection and do no
 * locking, so the caller must hold the lock of that store; database errors come back as text. The
 * flush signal links the code that asks for an upload with the worker that waits for it.
 */
#include "app/telemetry/state.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "app/device/fingerprint.hpp"
#include "app/net_guard/public_http_client.hpp"
#include "app/sqlite_util/row_readers.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/os.hpp"

namespace kovrin::app {
namespace {

// Each batch creates its table when missing and sets the journal and busy-wait modes; there is
// no schema version.
constexpr std::string_view kQueueBatch =
    "CREATE TABLE IF NOT EXISTS telemetry_events (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  event_json TEXT NOT NULL,\n"
    "  attempts INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "PRAGMA journal_mode=DELETE;\n"
    "PRAGMA busy_timeout=5000;";

// The index on created_at serves both pruning by age and listing the newest rows.
constexpr std::string_view kHistoryBatch =
    "CREATE TABLE IF NOT EXISTS telemetry_history (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  event TEXT NOT NULL,\n"
    "  properties_json TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_telemetry_history_created_at ON "
    "telemetry_history(created_at);\n"
    "PRAGMA journal_mode=DELETE;\n"
    "PRAGMA busy_timeout=5000;";

// The primary key allows one row per day and metric; all samples of that pair share one JSON text.
constexpr std::string_view kPerfBatch =
    "CREATE TABLE IF NOT EXISTS perf_daily (\n"
    "  day TEXT NOT NULL,\n"
    "  metric TEXT NOT NULL,\n"
    "  samples_json TEXT NOT NULL,\n"
    "  PRIMARY KEY (day, metric)\n"
    ");\n"
    "PRAGMA journal_mode=DELETE;\n"
    "PRAGMA busy_timeout=5000;";

// The connections are guarded by the state's own locks, so SQLite's mutex is not needed; the
// busy timeout comes from the batch.
OpenOptions store_options() {
  OpenOptions o;
  o.busy_timeout_ms = std::nullopt;
  o.no_mutex = true;
  return o;
}

std::expected<Connection, std::string> open_store(const std::filesystem::path& path,
                                                  std::string_view batch) {
  auto db = Connection::open(path, store_options());
  if (!db) return std::unexpected(db.error().message);
  if (auto r = db->execute_batch(batch); !r) return std::unexpected(r.error().message);
  return std::move(*db);
}

std::expected<void, std::string> run(Connection& db, std::string_view batch) {
  if (auto r = db.execute_batch(batch); !r) return std::unexpected(r.error().message);
  return {};
}

// Prepares (from the connection's cache), binds the integers in order and runs a statement.
std::expected<void, std::string> exec_ints(Connection& db, std::string_view sql,
                                           std::span<const std::int64_t> ints) {
  auto st = db.prepare_cached(sql);
  if (!st) return std::unexpected(st.error().message);
  // SQLite numbers its parameters from 1, hence i + 1.
  for (std::size_t i = 0; i < ints.size(); ++i)
    if (auto b = st->bind_int(static_cast<int>(i + 1), ints[i]); !b)
      return std::unexpected(b.error().message);
  if (auto r = st->execute(); !r) return std::unexpected(r.error().message);
  return {};
}

// Three ids give "?,?,?". Only the number of ids shapes the SQL text; the values are bound
// separately. Zero would give an empty list, and the callers return before that.
std::string id_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace

// Counts the request under the lock, so one raised while nobody waits is kept for the next wait.
// The lock is released before the wake-up, so the woken thread does not run straight into it.
void FlushSignal::notify() noexcept {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  cv_.notify_one();
}

// Uses up one request per call: after three notifies, three waits return true at once and the
// fourth blocks. The predicate covers both requests that came earlier and spurious wake-ups; false
// means the timeout passed with nothing pending.
bool FlushSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return pending_ > 0; })) return false;
  --pending_;
  return true;
}

// Drops all requests raised so far, so the next wait blocks until a new notify or its timeout.
void FlushSignal::drain() noexcept {
  std::lock_guard lock(mu_);
  pending_ = 0;
}

std::uint64_t FlushSignal::pending() const noexcept {
  std::lock_guard lock(mu_);
  return pending_;
}

CredentialStore& TelemetryServices::credential_store() const {
  return credentials ? *credentials : system_credential_store();
}

TelemetryHttpSend guarded_telemetry_http(std::function<PublicHttpClient(int, bool)> make_client) {
  if (!make_client)
    make_client = [](int timeout, bool error_for_status) {
      return build_public_http_client(timeout, error_for_status, true);
    };
  // A client is made for each request, since the timeout and the handling of error statuses come
  // with the call's options.
  return [make = std::move(make_client)](const HttpRequest& req, const TelemetryHttpOptions& o) {
    return make(o.timeout_seconds, o.error_for_status).send(req);
  };
}

TelemetryServices default_telemetry_services() {
  TelemetryServices s;
  s.fingerprint_hash =
      [](const std::filesystem::path& dir) -> std::expected<std::string, std::string> {
    auto fp = load_or_collect_fingerprint(dir);
    if (!fp) return std::unexpected(fingerprint_error_text(fp.error()));
    return fp->hash;
  };
  s.http = guarded_telemetry_http();
  s.print_error = [](std::string_view line) {
    // Text and newline go out in a single write, so lines printed by several threads at once do
    // not break into each other.
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return s;
}

TelemetryState::TelemetryState(Connection queue_db, Connection history_db, Connection perf_db)
    : queue(std::move(queue_db)), history(std::move(history_db)), perf_daily(std::move(perf_db)) {}

// Without a print function the line is dropped, so callers need no check of their own.
void TelemetryState::print_error(std::string_view line) const {
  if (services.print_error) services.print_error(line);
}

// Takes no lock: `held` must be the slot guarded by state.distinct_id, with the caller holding
// that lock, so that the slot and the published copy change together. The published string is an
// immutable copy that can be read without the lock. It has to be made before the last line moves
// `value` away.
void store_cached_distinct_id(TelemetryState& state, std::optional<std::string>& held,
                              std::optional<std::string> value) {
  state.distinct_id_published.store(value ? std::make_shared<const std::string>(*value)
                                          : std::shared_ptr<const std::string>());
  held = std::move(value);
}

void set_cached_distinct_id(TelemetryState& state, std::optional<std::string> value) {
  auto held = state.distinct_id.lock();
  // When locking reports an error, the guard carried inside that error is used, so the id is set
  // either way and still under the lock.
  store_cached_distinct_id(state, held ? **held : *held.error().guard, std::move(value));
}

// This and the next two functions open a new, empty database on each call. It is private to its
// connection and disappears with it.
std::expected<Connection, std::string> open_telemetry_queue_in_memory() {
  return open_store(":memory:", kQueueBatch);
}
std::expected<Connection, std::string> open_telemetry_history_in_memory() {
  return open_store(":memory:", kHistoryBatch);
}
std::expected<Connection, std::string> open_perf_daily_in_memory() {
  return open_store(":memory:", kPerfBatch);
}

// For a connection that is already open. The batch can be repeated without touching existing rows;
// it also sets the journal mode and busy timeout again.
std::expected<void, std::string> create_telemetry_events_table(Connection& db) {
  return run(db, kQueueBatch);
}
std::expected<void, std::string> create_telemetry_history_table(Connection& db) {
  return run(db, kHistoryBatch);
}
std::expected<void, std::string> create_perf_daily_table(Connection& db) {
  return run(db, kPerfBatch);
}

// A missing folder or an unusable file only leads to a printed line and an in-memory store. An
// error is returned only when an in-memory database cannot be opened either.
std::expected<std::unique_ptr<TelemetryState>, std::string> open_telemetry_state(
    const std::expected<std::filesystem::path, std::string>& config_dir,
    std::optional<AnalyticsClient> analytics, TelemetryServices services) {
  struct Store {
    std::string_view file;
    std::string_view batch;
    std::string_view file_failure;    // with the path and the error
    std::string_view memory_failure;  // with the error
  };
  // The order matters: the connections are collected in it and passed by position to the
  // constructor as queue, history and perf_daily.
  const Store stores[] = {
      {kTelemetryQueueFile, kQueueBatch, "[telemetry] 打开队列 DB 失败（{}）：{}",
       "telemetry queue 不可用：{}"},
      {kTelemetryHistoryFile, kHistoryBatch, "[telemetry] 打开历史 DB 失败（{}）：{}",
       "telemetry history 不可用：{}"},
      {kPerfDailyFile, kPerfBatch, "[telemetry] 打开性能聚合 DB 失败（{}）：{}",
       "telemetry perf_daily 不可用：{}"},
  };
  // Refers to `services`, so it may be used only until that is moved into the state near the end.
  auto print = [&](const std::string& line) {
    if (services.print_error) services.print_error(line);
  };
  if (!config_dir)
    print(fmt::format("[telemetry] 获取 app config 目录失败，用内存队列：{}", config_dir.error()));

  std::vector<Connection> dbs;
  for (std::size_t i = 0; i < std::size(stores); ++i) {
    const Store& s = stores[i];
    if (config_dir) {
      // Each store is tried separately, so the history can end up in memory while the queue stays
      // on disk.
      const auto path = *config_dir / s.file;
      auto db = open_store(path, s.batch);
      if (db) {
        dbs.push_back(std::move(*db));
        continue;
      }
      // The format comes from the table at run time, so fmt cannot check it while compiling; the
      // entry must hold exactly the two places filled here.
      print(fmt::format(fmt::runtime(s.file_failure), path_text(path), db.error()));
    }
    // Reached without a folder and after a failed file alike. Rows kept this way are lost when the
    // process ends.
    auto mem = open_store(":memory:", s.batch);
    if (!mem) {
      // Index 0 is the queue. Only its failure prints this extra line; for the other two the
      // returned error is the only report.
      if (i == 0)
        print(fmt::format("[telemetry] 内存队列也失败：{}，遥测将完全不工作", mem.error()));
      return std::unexpected(fmt::format(fmt::runtime(s.memory_failure), mem.error()));
    }
    dbs.push_back(std::move(*mem));
  }

  // The loop either added a connection for each store or returned, so all three elements exist
  // here.
  auto state =
      std::make_unique<TelemetryState>(std::move(dbs[0]), std::move(dbs[1]), std::move(dbs[2]));
  state->analytics = std::move(analytics);
  // With a folder, consent starts as unknown. Without one it starts as off and config_dir keeps
  // its default.
  if (config_dir) {
    state->config_dir = *config_dir;
    state->consent.store(kConsentUnknown);
  } else {
    state->consent.store(kConsentOff);
  }
  // Both ends share one signal: requests are raised through flush_trigger, and the worker takes
  // flush_listener for itself. Setting last_flush to now makes the spacing of early uploads count
  // from startup.
  state->flush_trigger = std::make_shared<FlushSignal>();
  **state->flush_listener.lock() = state->flush_trigger;
  **state->last_flush.lock() = std::chrono::steady_clock::now();
  state->services = std::move(services);
  return state;
}

// ---- telemetry_events ----

std::expected<void, std::string> insert_telemetry_event(Connection& db, std::int64_t created_at,
                                                        std::string_view event_json) {
  // The attempts column is left to its default, so a new event starts with 0 failed uploads.
  auto st =
      db.prepare_cached("INSERT INTO telemetry_events (created_at, event_json) VALUES (?, ?)");
  if (!st) return std::unexpected(st.error().message);
  if (auto b = st->bind_int(1, created_at); !b) return std::unexpected(b.error().message);
  if (auto b = st->bind_text(2, event_json); !b) return std::unexpected(b.error().message);
  if (auto r = st->execute(); !r) return std::unexpected(r.error().message);
  return {};
}

// Goes by id and not by created_at, so a changed system clock cannot make a new event look old.
// With 1003 rows the three lowest ids are deleted; with 1000 or fewer nothing happens.
std::expected<void, std::string> keep_newest_telemetry_events(Connection& db) {
  return exec_ints(db,
                   "DELETE FROM telemetry_events WHERE id NOT IN (SELECT id FROM telemetry_events "
                   "ORDER BY id DESC LIMIT 1000)",
                   {});
}

std::expected<std::int64_t, std::string> count_telemetry_events(Connection& db) {
  auto st = db.prepare_cached("SELECT COUNT(*) FROM telemetry_events");
  if (!st) return std::unexpected(st.error().message);
  auto row = st->step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::unexpected(std::string("COUNT(*) gave no row"));
  auto n = st->read_int(0);
  // The cached statement outlives this call, and after one step it is still on its row. Resetting
  // it ends the read, so it does not keep the database locked; the value is taken out first.
  st->reset();
  if (!n) return std::unexpected(n.error().message);
  return *n;
}

// Ascending id is the order of insertion, so events leave the queue in the order they came in. In
// SQLite a negative limit means no limit.
std::expected<std::vector<QueuedEventRow>, std::string> oldest_telemetry_events(
    Connection& db, std::int64_t limit) {
  auto st =
      db.prepare_cached("SELECT id, event_json FROM telemetry_events ORDER BY id ASC LIMIT ?");
  if (!st) return std::unexpected(st.error().message);
  if (auto b = st->bind_int(1, limit); !b) return std::unexpected(b.error().message);
  auto rows = collect_rows<QueuedEventRow>(
      *st, [](const Statement& row) -> std::expected<QueuedEventRow, DbError> {
        auto id = row.read_int(0);
        if (!id) return std::unexpected(id.error());
        auto text = row.read_text(1);
        if (!text) return std::unexpected(text.error());
        return QueuedEventRow{*id, std::move(*text)};
      });
  if (!rows) return std::unexpected(rows.error().message);
  return std::move(*rows);
}

// Raises the count first and then removes what has reached 3, so an event goes with its third
// failure: 0, 1, 2, deleted. The delete covers the whole table and not just `ids`; it is skipped
// when the update fails or `ids` is empty.
std::expected<void, std::string> mark_telemetry_events_failed(Connection& db,
                                                              std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto up = exec_ints(db,
                      "UPDATE telemetry_events SET attempts = attempts + 1 WHERE id IN (" +
                          id_placeholders(ids.size()) + ")",
                      ids);
  if (!up) return up;
  return exec_ints(db, "DELETE FROM telemetry_events WHERE attempts >= 3", {});
}

// Ids that are no longer in the table are simply not matched, which is no error.
std::expected<void, std::string> delete_telemetry_events(Connection& db,
                                                         std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  return exec_ints(
      db, "DELETE FROM telemetry_events WHERE id IN (" + id_placeholders(ids.size()) + ")", ids);
}

// AUTOINCREMENT does not reuse ids even after the table is emptied, so a list of ids read before
// the clearing cannot match events added after it.
std::expected<void, std::string> clear_telemetry_queue(Connection& db) {
  return exec_ints(db, "DELETE FROM telemetry_events", {});
}

// ---- telemetry_history ----

std::expected<void, std::string> insert_telemetry_history(Connection& db, std::int64_t created_at,
                                                          std::string_view event,
                                                          std::string_view properties_json) {
  // The properties text is stored as given, without checking that it is JSON; the reader below
  // copes with text that does not parse.
  auto st = db.prepare_cached(
      "INSERT INTO telemetry_history (created_at, event, properties_json) VALUES (?, ?, ?)");
  if (!st) return std::unexpected(st.error().message);
  if (auto b = st->bind_int(1, created_at); !b) return std::unexpected(b.error().message);
  if (auto b = st->bind_text(2, event); !b) return std::unexpected(b.error().message);
  if (auto b = st->bind_text(3, properties_json); !b) return std::unexpected(b.error().message);
  if (auto r = st->execute(); !r) return std::unexpected(r.error().message);
  return {};
}

// Strictly older rows go; one created exactly at the cutoff stays.
std::expected<void, std::string> prune_telemetry_history(Connection& db, std::int64_t cutoff_ms) {
  const std::int64_t cutoff[] = {cutoff_ms};
  return exec_ints(db, "DELETE FROM telemetry_history WHERE created_at < ?", cutoff);
}

// Sorted by time and not by id, so after the clock was set back a later insert can be listed
// further down. Rows with the same created_at have no fixed order among themselves.
std::expected<std::vector<TelemetryHistoryRow>, std::string> recent_telemetry_history(
    Connection& db, std::int64_t limit) {
  auto st = db.prepare_cached(
      "SELECT id, created_at, event, properties_json FROM telemetry_history ORDER BY created_at "
      "DESC LIMIT ?");
  if (!st) return std::unexpected(st.error().message);
  if (auto b = st->bind_int(1, limit); !b) return std::unexpected(b.error().message);
  auto rows = collect_rows<TelemetryHistoryRow>(
      *st, [](const Statement& row) -> std::expected<TelemetryHistoryRow, DbError> {
        auto id = row.read_int(0);
        if (!id) return std::unexpected(id.error());
        auto created = row.read_int(1);
        if (!created) return std::unexpected(created.error());
        auto event = row.read_text(2);
        if (!event) return std::unexpected(event.error());
        auto props = row.read_text(3);
        if (!props) return std::unexpected(props.error());
        // Properties that do not parse become a default json::Value, so one bad text does not hide
        // its row or fail the whole listing.
        auto parsed = json::parse(*props);
        return TelemetryHistoryRow{*id, *created, std::move(*event),
                                   parsed ? std::move(*parsed) : json::Value()};
      });
  if (!rows) return std::unexpected(rows.error().message);
  return std::move(*rows);
}

std::expected<void, std::string> clear_telemetry_history(Connection& db) {
  return exec_ints(db, "DELETE FROM telemetry_history", {});
}

json::Value telemetry_history_row_value(const TelemetryHistoryRow& row) {
  return json::Object{{"id", row.id},
                      {"created_at", row.created_at},
                      {"event", row.event},
                      {"properties", row.properties}};
}

// An empty string means the row could not be written as JSON; a written row is an object and so
// never empty.
std::string serialize_telemetry_history_row(const TelemetryHistoryRow& row) {
  auto text = json::to_text(telemetry_history_row_value(row));
  return text ? std::move(*text) : std::string();
}

}  // namespace kovrin::app
