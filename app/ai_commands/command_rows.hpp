// The AI key, local model server and model-list commands' rows in the command registry. The
// handlers read the library's AI settings, its custom providers and the model-list cache file
// through the AI usage core, which these rows hand them.
//
//   register_ai_commands_commands(registry);   // ai_set_key … ai_detect_lmstudio
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds ai_set_key, ai_clear_key, ai_ping_key, ai_ping_key_pool, ai_list_models,
// ai_detect_ollama and ai_detect_lmstudio, in that order.
void register_ai_commands_commands(CommandRegistry& registry);

}  // namespace kovrin::app
