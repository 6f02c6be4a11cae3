// The rows of the cloud conflict commands: `cloud_sync_resolve_conflict` and
// `cloud_sync_list_conflicts`, both on the library loaded in the search state. They stand in
// two places of their table (the resolution among the sync client's commands, the listing among
// the sync runs'), so each has its registration.
//
//   CommandRegistry registry;
//   register_sync_conflict_resolution_command(registry);
//   register_sync_conflict_list_command(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

void register_sync_conflict_resolution_command(CommandRegistry& registry);
void register_sync_conflict_list_command(CommandRegistry& registry);

}  // namespace kovrin::app
