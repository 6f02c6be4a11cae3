// The developer-mode commands' rows in the command registry.
//
//   register_dev_mode_commands(registry);   // dev_mode_get, dev_mode_set
//
// The switch lives in the managed PluginState; dev_mode_set writes the managed
// AppConfigFolder's file.
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds dev_mode_get and dev_mode_set, in that order.
void register_dev_mode_commands(CommandRegistry& registry);

}  // namespace kovrin::app
