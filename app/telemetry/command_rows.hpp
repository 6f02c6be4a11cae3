// The telemetry commands' rows in the command registry.
//
//   register_telemetry_commands(registry);   // telemetry_capture … telemetry_clear_cloud
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds telemetry_capture, telemetry_record_app_start, telemetry_get_consent,
// telemetry_set_consent, telemetry_consent_set, telemetry_view_history,
// telemetry_export_history and telemetry_clear_cloud, in that order.
void register_telemetry_commands(CommandRegistry& registry);

}  // namespace kovrin::app
