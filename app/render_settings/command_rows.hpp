// The render settings commands' rows in the command registry.
//
//   register_render_settings_commands(registry);   // render_settings_get, render_settings_set
//
// Both read and write `render-settings.json` in the managed AppConfigFolder.
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds render_settings_get and render_settings_set, in that order.
void register_render_settings_commands(CommandRegistry& registry);

}  // namespace kovrin::app
