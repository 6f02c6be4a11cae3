// The web import's row in the command registry: the hidden extraction view is the program's
// WebExtractionHost service.
//
//   register_import_web_commands(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds import_web_fetch.
void register_import_web_commands(CommandRegistry& registry);

}  // namespace kovrin::app
