// The interface's AI commands' rows in the command registry, in two groups because the table
// puts the key and model-list rows of another module between them.
//
//   register_ai_assist_settings_commands(registry);   // ai_get_settings … ai_set_consent
//   register_ai_assist_commands(registry);            // ai_custom_list … ai_log_export_csv
//
// The figure commands let the window show the picture they made through the managed
// AssetScope.
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds ai_get_settings, ai_update_settings and ai_set_consent, in that order.
void register_ai_assist_settings_commands(CommandRegistry& registry);

// Adds the custom provider and fallback model rows, the direct call, the question-bank
// assistant, both figure commands and the call-log rows, in that order.
void register_ai_assist_commands(CommandRegistry& registry);

}  // namespace kovrin::app
