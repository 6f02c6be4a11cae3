/*
 * Carries out the telemetry commands on one shared TelemetryState, whose consent flag is atomic
 * and whose queue and history sit behind locks. Consent changes go to the credential store first
 * and to memory after; events pass through record_telemetry_event; history is read under its lock
 * and turned into JSON. A failed lock still hands over its guard, which some handlers use and
 * telemetry_view_history does not.
 */
#include "app/telemetry/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>

#include "app/telemetry/cloud_delete.hpp"
#include "app/telemetry/identity.hpp"
#include "app/telemetry/settings.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"
#include "base/process_start.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultHistoryLimit = 100;
constexpr std::int64_t kExportRows = 10000;

// Caps instead of casting, because a larger value would turn negative: 18446744073709551615
// becomes 9223372036854775807, not -1.
std::int64_t as_limit(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

}  // namespace

// The marker is checked first, which spares the credential store once it exists. symlink_status
// does not follow links, so a dangling link counts as a marker too; a failed lookup counts as no
// marker.
TelemetryCommandResult telemetry_consent_set(TelemetryState& state) {
  if (state.config_dir) {
    std::error_code ec;
    if (std::filesystem::exists(
            std::filesystem::symlink_status(*state.config_dir / kTelemetryOnboardingFile, ec)))
      return json::Value(true);
  }
  const bool stored =
      read_telemetry_consent_flag(state.services.credential_store()) != ConsentFlag::unset;
  // Without a config directory, or when this write fails, no marker remains, and the next call
  // replies false again unless a flag has been stored meanwhile.
  if (!stored && state.config_dir) {
    const std::string content = std::to_string(clock_now_unix_seconds()) + "\n";
    if (auto w = write_file_atomic(*state.config_dir / kTelemetryOnboardingFile, content); !w)
      state.print_error("[telemetry] 写 onboarding-shown 标记失败（不影响横幅逻辑）：" +
                        w.error().message());
  }
  return json::Value(stored);
}

TelemetryCommandResult telemetry_set_consent(TelemetryState& state, bool value,
                                             const ThreadStarter& start) {
  if (auto w = write_telemetry_consent_flag(state.services.credential_store(), value); !w)
    return std::unexpected(w.error());
  // Set only after the store accepted the flag, and before the queue is emptied: in the reverse
  // order an event recorded between the two steps could stay queued.
  state.consent.store(value ? kConsentOn : kConsentOff);
  if (!value) {
    auto q = state.queue.lock();
    (void)clear_telemetry_queue(q ? **q : *q.error().guard);
  } else if (start) {
    // The thread receives a bare pointer, so the state must outlive it. An empty `start` skips the
    // warming.
    TelemetryState* s = &state;
    (void)start([s] { warm_telemetry_distinct_id(s); });
  }
  return json::Value();
}

TelemetryCommandResult telemetry_get_consent(TelemetryState& state) {
  return json::Value(state.consent.load() == kConsentOn);
}

TelemetryCommandResult telemetry_capture(TelemetryState& state, TelemetryEvent event) {
  record_telemetry_event(state, event);
  return json::Value();
}

TelemetryCommandResult telemetry_record_app_start(TelemetryState& state) {
  const auto now = Clock::now();
  // With no known process start the duration comes out as 0.
  const auto start = process_start_time().value_or(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  // A start later than `now` would give a negative count; -3 is sent as 0, where a plain cast
  // would give 18446744073709551613.
  const std::uint64_t duration = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  TelemetryEvent app_start = new_telemetry_event("app.start", telemetry_base_properties());
  record_telemetry_event(state, app_start);
  TelemetryEvent startup =
      new_telemetry_event("perf.startup", {{"durationMs", json::Value(duration)}});
  record_telemetry_event(state, startup);
  return json::Value();
}

TelemetryCommandResult telemetry_view_history(TelemetryState& state,
                                              std::optional<std::uint64_t> limit) {
  auto h = state.history.lock();
  // Replies an empty list when the lock reports an error, whereas the export below reads on
  // through the guard.
  if (!h) return json::Value(json::Array{});
  auto rows = recent_telemetry_history(**h, as_limit(limit.value_or(kDefaultHistoryLimit)));
  if (!rows) return std::unexpected(rows.error());
  json::Array out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(telemetry_history_row_value(row));
  return json::Value(std::move(out));
}

TelemetryCommandResult telemetry_export_history(TelemetryState& state, const std::string& path) {
  std::string text;
  {
    // The block releases the history lock before the file is touched, so a slow disk does not hold
    // up other users of the history. A failed read also returns before the target is opened and
    // truncated.
    auto h = state.history.lock();
    auto rows = recent_telemetry_history(h ? **h : *h.error().guard, kExportRows);
    if (!rows) return std::unexpected(rows.error());
    json::Array arr;
    arr.reserve(rows->size());
    for (const auto& row : *rows) arr.push_back(telemetry_history_row_value(row));
    auto pretty = json::to_text(json::Value(std::move(arr)), json::Layout::pretty);
    if (!pretty) return std::unexpected(pretty.error().message);
    text = std::move(*pretty);
  }
  UniqueFd fd(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, {.links = Links::follow}, 0644));
  int err = !fd ? errno : write_all(fd.get(), text);
  // Closing can report a write error that showed up late, so its result counts, but an earlier
  // error is kept.
  if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
  if (err != 0) return std::unexpected("写文件失败（" + path + "）：" + errno_text(err));
  return json::Value();
}

TelemetryCommandResult telemetry_clear_cloud(TelemetryState& state, const EnvLookup& env) {
  const auto settings = load_telemetry_settings(state.config_dir, env);
  return telemetry_clear_result_value(request_cloud_telemetry_deletion(state, settings));
}

}  // namespace kovrin::app
