// The telemetry commands of the desktop program, as handler functions: the command table
// decodes the arguments and calls these. Each replies a JSON value or fails with a plain text
// (the interface receives it as a JSON string).
//
//   auto shown = kovrin::app::telemetry_consent_set(state);      // false on a fresh install
//   kovrin::app::telemetry_set_consent(state, true);
//   auto rows = kovrin::app::telemetry_view_history(state, 20);
//
// telemetry_consent_set and telemetry_set_consent block on the credential store, and
// telemetry_clear_cloud on the deletion service: callers run them off the interface thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/telemetry/events.hpp"
#include "app/telemetry/state.hpp"
#include "base/json/value.hpp"
#include "base/os.hpp"
#include "base/paths.hpp"

namespace kovrin::app {

inline constexpr std::string_view kTelemetryOnboardingFile = "telemetry-onboarding-shown.v1";

using TelemetryCommandResult = std::expected<json::Value, std::string>;

// True when the consent banner must not be shown: the onboarding marker exists or a consent
// flag is stored. The first call that finds neither writes the marker and replies false.
TelemetryCommandResult telemetry_consent_set(TelemetryState& state);

// Stores the user's choice and applies it: off empties the upload queue; on fills the id cache
// on a thread of its own (started with `start`). Fails with the store's text when the flag
// cannot be written, changing nothing.
TelemetryCommandResult telemetry_set_consent(TelemetryState& state, bool value,
                                             const ThreadStarter& start = start_detached_thread);

// True exactly while consent is on.
TelemetryCommandResult telemetry_get_consent(TelemetryState& state);

// Records an event from the interface (through the consent gate and the sanitiser); null.
TelemetryCommandResult telemetry_capture(TelemetryState& state, TelemetryEvent event);

// Records "app.start" with the base properties and "perf.startup" with the milliseconds since
// the process started; null.
TelemetryCommandResult telemetry_record_app_start(TelemetryState& state);

// The newest history rows (100 when no limit is given), as an array.
TelemetryCommandResult telemetry_view_history(TelemetryState& state,
                                              std::optional<std::uint64_t> limit);

// Writes the newest 10000 history rows to `path` as pretty JSON ("[]" when empty). Fails with
// the store's text, or "写文件失败（<path>）：<error>".
TelemetryCommandResult telemetry_export_history(TelemetryState& state, const std::string& path);

// Erases telemetry locally and in the cloud with the deletion settings read now; replies the
// TelemetryClearResult object. Never fails.
TelemetryCommandResult telemetry_clear_cloud(TelemetryState& state,
                                             const EnvLookup& env = process_env);

}  // namespace kovrin::app
