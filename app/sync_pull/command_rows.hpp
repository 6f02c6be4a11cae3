// The rows of the cloud conflict commands: `cloud_sync_resolve_conflict` and
// `cloud_sync_list_conflicts`, both on the library loaded in the search state.
//
//   CommandRegistry registry;
//   register_sync_conflict_commands(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

void register_sync_conflict_commands(CommandRegistry& registry);

}  // namespace kovrin::app
