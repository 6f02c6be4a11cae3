// The Word import's row in the command registry, on the managed SearchState and the program's event
// sender.
//
//   register_import_word_commands(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds import_word_extract.
void register_import_word_commands(CommandRegistry& registry);

}  // namespace kovrin::app
