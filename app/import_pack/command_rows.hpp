// The question pack import's row in the command registry, on the managed SearchState.
//
//   register_import_pack_commands(registry);   // import_pack
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds import_pack.
void register_import_pack_commands(CommandRegistry& registry);

}  // namespace kovrin::app
