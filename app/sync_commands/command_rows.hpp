// The rows of the sync commands that this module serves: the status of a library (it stands
// before the cloud conflict rows in the table), and the registration, organisation list and
// deletion confirmation (they stand after the conflict resolution).
//
//   CommandRegistry registry;
//   register_sync_status_command(registry);
//   register_sync_run_commands(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

void register_sync_status_command(CommandRegistry& registry);
void register_sync_run_commands(CommandRegistry& registry);

}  // namespace kovrin::app
