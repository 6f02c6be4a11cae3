// The shared record of product telemetry and its three local SQLite stores: the upload queue
// (`telemetry-queue.db`), the local history (`telemetry-history.db`) and the daily timing
// samples (`telemetry-perf-daily.db`), each in the application configuration folder, each
// falling back to a private in-memory database when its file cannot be used.
//
//   auto state = kovrin::app::open_telemetry_state(kovrin::app_config_dir(), analytics);
//   if (!state) stop_setup(state.error());         // not even an in-memory store opened
//   auto q = (*state)->queue.lock();                // a poisoned lock is used anyway
//
// Every statement helper returns the SQLite error's text on failure and never logs. Opening
// reports a store that fell back to memory as one "[telemetry] ..." line on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/http/http_types.hpp"
#include "app/net_guard/public_http_client.hpp"
#include "base/credential_store.hpp"
#include "base/json/value.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

inline constexpr std::string_view kTelemetryQueueFile = "telemetry-queue.db";
inline constexpr std::string_view kTelemetryHistoryFile = "telemetry-history.db";
inline constexpr std::string_view kPerfDailyFile = "telemetry-perf-daily.db";

// Values of TelemetryState::consent.
inline constexpr std::uint8_t kConsentUnknown = 0;
inline constexpr std::uint8_t kConsentOff = 1;
inline constexpr std::uint8_t kConsentOn = 2;

// The product-analytics capture service: an https base address without trailing "/" and the
// project key sent in every upload body.
struct AnalyticsClient {
  std::string api_key;
  std::string host;
  bool operator==(const AnalyticsClient&) const = default;
};

// A wake-up signal with many senders and one receiver: notify never waits for the receiver,
// and wake-ups sent while nobody waits are counted, not lost.
class FlushSignal {
 public:
  void notify() noexcept;
  // Waits up to `timeout` for a wake-up and consumes it; false when none came.
  bool wait_for(std::chrono::milliseconds timeout);
  // Consumes every wake-up already sent, without waiting.
  void drain() noexcept;
  std::uint64_t pending() const noexcept;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t pending_ = 0;
};

struct TelemetryHttpOptions {
  int timeout_seconds = 30;
  bool error_for_status = false;  // replies of 400 or more become Status failures
};

// Sends one request; the production sender goes through the guarded public client with
// https required.
using TelemetryHttpSend = std::function<std::expected<HttpResponse, HttpError>(
    const HttpRequest&, const TelemetryHttpOptions&)>;

// What telemetry asks of the outside world. Tests replace single members.
struct TelemetryServices {
  CredentialStore* credentials = nullptr;  // the system store when null
  // The device fingerprint's hash text for the configuration folder, or the failure's text.
  std::function<std::expected<std::string, std::string>(const std::filesystem::path&)>
      fingerprint_hash;
  TelemetryHttpSend http;
  // Writes one line of telemetry's own diagnostics (standard error in production).
  std::function<void(std::string_view line)> print_error;

  CredentialStore& credential_store() const;
};

// The sender over the guarded public client, https only. `make_client` builds the client for a
// call's time-out and status rule; by default build_public_http_client.
TelemetryHttpSend guarded_telemetry_http(
    std::function<PublicHttpClient(int timeout_seconds, bool error_for_status)> make_client = {});

// The services of a real run: the Secret Service, the cached device fingerprint, the guarded
// HTTP client, standard error.
TelemetryServices default_telemetry_services();

// The process-wide telemetry record. Created once at set-up; every thread that records,
// uploads or answers a telemetry command shares it by reference.
struct TelemetryState {
  std::shared_ptr<FlushSignal> flush_trigger;
  std::optional<AnalyticsClient> analytics;
  std::optional<std::filesystem::path> config_dir;
  PoisonMutex<Connection> queue;
  PoisonMutex<Connection> history;
  PoisonMutex<std::optional<std::string>> distinct_id;
  // The cached id as recorders read it, without waiting: kept equal to `distinct_id` by every
  // writer of the cache (under its lock); null while no id is cached.
  std::atomic<std::shared_ptr<const std::string>> distinct_id_published;
  PoisonMutex<std::chrono::steady_clock::time_point> last_flush;
  PoisonMutex<std::shared_ptr<FlushSignal>> flush_listener;  // null once the worker took it
  PoisonMutex<Connection> perf_daily;
  std::atomic<std::uint8_t> consent{kConsentUnknown};
  TelemetryServices services;

  TelemetryState(Connection queue_db, Connection history_db, Connection perf_db);
  TelemetryState(const TelemetryState&) = delete;
  TelemetryState& operator=(const TelemetryState&) = delete;

  // One line of telemetry's own diagnostics.
  void print_error(std::string_view line) const;
};

// Replaces the cached distinct id (nothing: absent) and publishes it to recorders. The first
// form is for a caller that already holds `distinct_id` and passes its value.
void store_cached_distinct_id(TelemetryState& state, std::optional<std::string>& held,
                              std::optional<std::string> value);
void set_cached_distinct_id(TelemetryState& state, std::optional<std::string> value);

// Opens the three stores (queue, history, daily performance, in this order) in `config_dir`,
// each falling back to memory with its message; without a folder, all three in memory and
// consent starting off. Fails only when an in-memory store cannot be opened either, with
// "telemetry queue 不可用：…", "telemetry history 不可用：…" or "telemetry perf_daily 不可用：…".
std::expected<std::unique_ptr<TelemetryState>, std::string> open_telemetry_state(
    const std::expected<std::filesystem::path, std::string>& config_dir,
    std::optional<AnalyticsClient> analytics,
    TelemetryServices services = default_telemetry_services());

// Private in-memory stores with the same tables.
std::expected<Connection, std::string> open_telemetry_queue_in_memory();
std::expected<Connection, std::string> open_telemetry_history_in_memory();
std::expected<Connection, std::string> open_perf_daily_in_memory();

// The creation batch of each store, run on an open connection.
std::expected<void, std::string> create_telemetry_events_table(Connection& db);
std::expected<void, std::string> create_telemetry_history_table(Connection& db);
std::expected<void, std::string> create_perf_daily_table(Connection& db);

// ---- telemetry_events (caller holds `queue`) ----

// Inserts one row; gives nothing or the error.
std::expected<void, std::string> insert_telemetry_event(Connection& db, std::int64_t created_at,
                                                        std::string_view event_json);
// Keeps only the 1000 rows with the highest id.
std::expected<void, std::string> keep_newest_telemetry_events(Connection& db);
std::expected<std::int64_t, std::string> count_telemetry_events(Connection& db);

struct QueuedEventRow {
  std::int64_t id = 0;
  std::string event_json;
};
// The oldest `limit` rows, ascending id.
std::expected<std::vector<QueuedEventRow>, std::string> oldest_telemetry_events(Connection& db,
                                                                                std::int64_t limit);
// Adds one to `attempts` of the given rows, then deletes every row that reached 3 attempts.
// An empty list runs nothing.
std::expected<void, std::string> mark_telemetry_events_failed(Connection& db,
                                                              std::span<const std::int64_t> ids);
// Deletes the given rows; an empty list runs nothing.
std::expected<void, std::string> delete_telemetry_events(Connection& db,
                                                         std::span<const std::int64_t> ids);
std::expected<void, std::string> clear_telemetry_queue(Connection& db);

// ---- telemetry_history (caller holds `history`) ----

struct TelemetryHistoryRow {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  std::string event;
  json::Value properties;  // null when the stored text does not parse
  bool operator==(const TelemetryHistoryRow&) const = default;
};

std::expected<void, std::string> insert_telemetry_history(Connection& db, std::int64_t created_at,
                                                          std::string_view event,
                                                          std::string_view properties_json);
// Deletes the rows created before `cutoff_ms`.
std::expected<void, std::string> prune_telemetry_history(Connection& db, std::int64_t cutoff_ms);
// The newest `limit` rows by created_at.
std::expected<std::vector<TelemetryHistoryRow>, std::string> recent_telemetry_history(
    Connection& db, std::int64_t limit);
std::expected<void, std::string> clear_telemetry_history(Connection& db);

// {"id":…,"created_at":…,"event":…,"properties":…}, compact.
std::string serialize_telemetry_history_row(const TelemetryHistoryRow& row);
// The same row as a value, for replies.
json::Value telemetry_history_row_value(const TelemetryHistoryRow& row);

}  // namespace kovrin::app
