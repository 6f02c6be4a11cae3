// The upload of queued telemetry events to the product-analytics service: one POST of at most
// 50 events, oldest first, to "<host>/batch/" with the body {"api_key":…,"batch":[…]}. Sent
// rows are deleted; rows of a failed regular pass count an attempt and go after the third.
//
//   kovrin::app::flush_telemetry_queue(state, /*triggered=*/false);   // telemetry worker only
//
// Nothing of an upload is reported or logged. A queued row that no longer reads back as an
// event is deleted instead of being sent, so it cannot hold up the rows behind it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/telemetry/events.hpp"
#include "app/telemetry/state.hpp"

namespace kovrin::app {

inline constexpr std::size_t kTelemetryBatchSize = 50;
inline constexpr int kTelemetryUploadTimeoutSeconds = 30;

// The compact request body for these events, in the order given.
std::string telemetry_batch_body(const AnalyticsClient& client,
                                 const std::vector<TelemetryEvent>& events);

// One upload pass (see above). `triggered` is true after an early-upload request: it then
// waits for 5 s since the last attempt, sends whatever is queued and never counts a failure;
// a regular pass sends only when 50 rows wait or 300 s have passed.
void flush_telemetry_queue(TelemetryState& state, bool triggered) noexcept;

}  // namespace kovrin::app
