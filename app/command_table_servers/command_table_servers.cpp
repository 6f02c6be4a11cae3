#include "app/command_table_servers/command_table_servers.hpp"

#include <iterator>
#include <utility>

#include "app/dispatch/command_registry.hpp"
#include "app/mcp/command_rows.hpp"
#include "app/plugin_commands/command_rows.hpp"
#include "app/rest_api/command_rows.hpp"

namespace kovrin::app {

std::vector<CommandEntry> command_table_servers() {
  std::vector<CommandEntry> t;
  append_command_table_servers(t);
  return t;
}

void append_command_table_servers(std::vector<CommandEntry>& t) {
  CommandRegistry registry;
  // The MCP server: settings, the server over HTTP, the call count.
  register_mcp_commands(registry);
  // The local REST API: settings and server, access tokens, the call count.
  register_rest_api_commands(registry);
  // The plug-ins: management, the built-in set, the panel bridge.
  register_plugin_commands(registry);
  auto rows = std::move(registry).take();
  t.insert(t.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

}  // namespace kovrin::app
