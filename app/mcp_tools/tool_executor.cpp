#include "app/mcp_tools/tool_executor.hpp"

namespace kovrin::app {

// Placeholder until the tools land: the catalogue is empty and every name is unknown.
std::vector<McpTool> list_mcp_tools() { return {}; }

ToolCallOutcome call_mcp_tool(std::string_view, const std::optional<json::Object>&,
                              const std::filesystem::path&) {
  return ToolCallOutcome{};
}

}  // namespace kovrin::app
