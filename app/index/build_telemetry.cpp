/*
 * Reports how long a scan took as one telemetry event, in whole milliseconds of the steady clock,
 * with a negative duration sent as 0.
 */
#include "app/index/build_internal.hpp"
#include "base/telemetry.hpp"

namespace kovrin::app::build_internal {

void record_scan_timing(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  emit_telemetry_event("perf.scan.record",
                       json::Object{{"durationMs", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)}});
}

}  // namespace kovrin::app::build_internal
