// Telemetry events: named events with a JSON object of properties, handed to the sink that
// the diagnostics set-up installs. Events raised before a sink is installed are dropped.
//
//   kovrin::app::emit_telemetry_event("perf.scan.record", json::Object{{"durationMs", 812u}});
#pragma once

#include <functional>
#include <string_view>

#include "base/json/value.hpp"

namespace kovrin::app {

// Receives one event: its name and its properties (always an object).
using TelemetrySink = std::function<void(std::string_view name, const json::Value& properties)>;

// Replaces the process-wide sink (an empty one drops every event); returns the previous one.
// Thread-safe.
TelemetrySink set_telemetry_sink(TelemetrySink sink);

// Hands the event to the installed sink; `properties` that are not an object count as an
// empty object. Never fails toward the caller: a sink that throws is ignored.
void emit_telemetry_event(std::string_view name, json::Value properties) noexcept;

}  // namespace kovrin::app
