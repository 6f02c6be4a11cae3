// The plug-in commands' rows in the command registry: management, the built-in set and the
// panel bridge, all on the managed PluginState (the built-in rows also on the managed
// ProgramResources).
//
//   register_plugin_commands(registry);   // plugin_list … plugin_panel_invoke
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds plugin_list, plugin_list_builtin, plugin_preview_manifest, plugin_install_from_dir,
// plugin_install_builtin, plugin_enable, plugin_disable, plugin_uninstall,
// plugin_panel_entry_path and plugin_panel_invoke, in that order.
void register_plugin_commands(CommandRegistry& registry);

}  // namespace kovrin::app
