// The import window estimate's row in the command registry.
//
//   register_import_images_commands(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds import_estimate_windows.
void register_import_images_commands(CommandRegistry& registry);

}  // namespace kovrin::app
