// The servers command table, the groups beside the AI one (which is command_table_ai): the MCP
// server's settings commands, then the REST API's, on the managed McpHttpServerState and
// HttpApiServerState and the configuration folder, then the plug-in commands on the managed
// PluginState. The owning modules register their rows.
//
//   auto table = command_table_library();
//   append_command_table_ai(table);
//   append_command_table_servers(table);
#pragma once

#include <vector>

#include "app/dispatch/command_entry.hpp"

namespace kovrin::app {

// The rows, in the order of the table.
std::vector<CommandEntry> command_table_servers();

// Appends the rows to `table`.
void append_command_table_servers(std::vector<CommandEntry>& table);

}  // namespace kovrin::app
