// A catalogue entry in the protocol's form: {"name", "description", "inputSchema"}.
#pragma once

#include "app/mcp_tools/tool_executor.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

json::Value mcp_tool_json(const McpTool& tool);

}  // namespace kovrin::app
