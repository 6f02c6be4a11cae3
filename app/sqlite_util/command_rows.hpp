// The interface call log's row in the command registry.
//
//   register_sqlite_util_commands(registry);   // interface_log_recent
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds interface_log_recent.
void register_sqlite_util_commands(CommandRegistry& registry);

}  // namespace kovrin::app
