// The logging commands' rows in the command registry.
//
//   register_logging_commands(registry);   // log, export_logs_bundle
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds log and export_logs_bundle, in that order.
void register_logging_commands(CommandRegistry& registry);

}  // namespace kovrin::app
