// The import history's row in the command registry.
//
//   register_import_store_commands(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds import_history.
void register_import_store_commands(CommandRegistry& registry);

}  // namespace kovrin::app
