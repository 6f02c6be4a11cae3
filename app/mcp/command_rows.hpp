// The MCP settings commands' rows in the command registry, on the managed McpHttpServerState
// and the configuration folder of the settings file.
//
//   register_mcp_commands(registry);   // mcp_get_settings … mcp_call_count
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds mcp_get_settings, mcp_set_enabled, mcp_http_start, mcp_http_stop, mcp_http_status,
// mcp_set_http_bind, mcp_regenerate_http_token and mcp_call_count, in that order.
void register_mcp_commands(CommandRegistry& registry);

}  // namespace kovrin::app
