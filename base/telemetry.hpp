// The telemetry facade every module reports through: named events with a JSON object of
// properties, handed to the sink that the telemetry module installs at start-up
// (install_telemetry_sink, app/telemetry/perf_daily.hpp), so a module that reports events does
// not depend on the stores and the upload. Events raised before a sink is installed are
// dropped; "perf.<metric>.record" events with a "durationMs" become timing samples.
//
//   kovrin::emit_telemetry_event("perf.scan.record", json::Object{{"durationMs", 812u}});
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/json/value.hpp"

namespace kovrin {

// Receives one event: its name and its properties (always an object).
using TelemetrySink = std::function<void(std::string_view name, const json::Value& properties)>;

// Replaces the process-wide sink (an empty one drops every event); returns the previous one.
// Thread-safe.
TelemetrySink set_telemetry_sink(TelemetrySink sink);

// Hands the event to the installed sink; `properties` that are not an object count as an
// empty object. Never fails toward the caller: a sink that throws is ignored.
void emit_telemetry_event(std::string_view name, json::Value properties) noexcept;

// The rich-block renderer's timing: emits "richBlock.rendered" and "perf.render.record", both
// with {"durationMs", "cacheHit"}.
void record_render_perf_event(std::uint64_t duration_ms, bool cache_hit) noexcept;

}  // namespace kovrin
