// The event nonce's row in the command registry.
//
//   register_event_auth_commands(registry);   // event_nonce
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds event_nonce.
void register_event_auth_commands(CommandRegistry& registry);

}  // namespace kovrin::app
