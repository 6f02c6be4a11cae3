// The desktop program's entry: the choice between the window application and the MCP server
// over standard input and output, and the MCP mode's checks before the server runs.
//
//   if (mcp_mode_requested(args)) { auto end = run_mcp_mode(); ... return end.status; }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/paths.hpp"

namespace kovrin::shell {

// True when one argument (program name included) is exactly "--mcp". An argument that is not
// UTF-8 text never matches.
bool mcp_mode_requested(const std::vector<std::string>& arguments);

// How MCP mode ended: the status, and the one line for standard error (empty for none).
struct McpModeEnd {
  int status = 0;
  std::string message;
};

// The library from KOVRIN_LIBRARY (unset, empty or not UTF-8: the set-up line), the settings
// folder established as the window application does, the enabled check, then the server.
McpModeEnd run_mcp_mode(const EnvLookup& env = process_env);

}  // namespace kovrin::shell
