// Erasing the user's telemetry: consent is withdrawn, the local queue and history are
// emptied, the deletion service is asked to delete what the analytics service holds under
// every distinct id this installation used, and the salt is deleted so the next id is new.
// Ids whose deletion was not confirmed stay in `telemetry-pending-delete.v1.json` (a compact
// JSON array of 16-hex ids and a line feed) and are tried again next time.
//
//   auto settings = kovrin::app::load_telemetry_settings(state.config_dir);
//   TelemetryClearResult r = kovrin::app::request_cloud_telemetry_deletion(state, settings);
//   if (r.cloud_error) show(*r.cloud_error);
//
// Never fails: every problem ends up in `cloud_error` or is ignored.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/telemetry/settings.hpp"
#include "app/telemetry/state.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

inline constexpr std::string_view kPendingDeleteFile = "telemetry-pending-delete.v1.json";
inline constexpr int kCloudDeleteTimeoutSeconds = 10;

struct TelemetryClearResult {
  bool cloud_deleted = false;
  bool cloud_async = true;
  bool local_cleared = true;
  std::optional<std::string> cloud_error;
  bool operator==(const TelemetryClearResult&) const = default;
};

// {"cloud_deleted", "cloud_async", "local_cleared", "cloud_error" (null when none)}.
json::Value telemetry_clear_result_value(const TelemetryClearResult& result);

// The ids of the pending file: every text of exactly 16 hexadecimal digits, first occurrence
// kept, in order. A missing or unreadable file gives none; one that is not JSON gives none and
// is reported through `print` as "[telemetry] 待删除标识文件损坏（忽略，按无待重试处理）：…".
std::vector<std::string> load_pending_delete_ids(
    const std::filesystem::path& config_dir,
    const std::function<void(std::string_view)>& print = {});

// Writes the valid ids (repeats dropped) atomically, or removes the file when none remain.
std::expected<void, std::error_code> save_pending_delete_ids(
    const std::filesystem::path& config_dir, const std::vector<std::string>& ids);

// The whole erasure (see above), with the deletion settings as they are now.
TelemetryClearResult request_cloud_telemetry_deletion(TelemetryState& state,
                                                      const TelemetrySettings& settings);

}  // namespace kovrin::app
