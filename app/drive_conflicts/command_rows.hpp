// The rows of the cloud-drive conflict and recoverable-deletion commands in the command registry.
//
//   register_drive_conflict_commands(registry);   // list_conflicts … dismiss_deletion
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds list_conflicts, get_conflict, resolve_conflict, discard_conflict_copy,
// resolve_dir_conflict, resolve_asset_conflict, list_recoverable_deletions, restore_from_backup
// and dismiss_deletion, in that order. All run on the window's thread under the search state.
void register_drive_conflict_commands(CommandRegistry& registry);

}  // namespace kovrin::app
