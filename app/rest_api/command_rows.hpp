// The REST API's rows in the command registry, in table order: the settings and server
// commands, the token commands and the call count.
//
//   register_rest_api_commands(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

void register_rest_api_commands(CommandRegistry& registry);

}  // namespace kovrin::app
