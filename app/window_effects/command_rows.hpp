// The window commands' rows in the command registry.
//
//   register_window_effects_commands(registry);   // window_sync_theme
//
// The theme is recorded in the managed NativeThemeState and applied to the window the managed
// MainWindow finds.
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds window_sync_theme.
void register_window_effects_commands(CommandRegistry& registry);

}  // namespace kovrin::app
