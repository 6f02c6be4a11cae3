// The scan and rebuild commands' rows in the command registry.
//
//   register_scan_commands(registry);   // scan_library, rebuild_index
//
// Both work on the managed scan states and the managed ScanContext (the window for events,
// the asset scope, the file operations).
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds scan_library and rebuild_index, in that order.
void register_scan_commands(CommandRegistry& registry);

}  // namespace kovrin::app
