// The crash-report commands' rows in the command registry.
//
//   register_panic_commands(registry);   // crash_consent_state, crash_set_consent, …
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds crash_consent_state, crash_set_consent and crash_send_pending, in that order.
void register_panic_commands(CommandRegistry& registry);

}  // namespace kovrin::app
