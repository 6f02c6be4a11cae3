/*
 * Turns a tool record into a JSON object, members ordered name, description, inputSchema.
 */
#include "app/mcp/tool_json.hpp"

namespace kovrin::app {

json::Value mcp_tool_json(const McpTool& tool) {
  return json::Object{{"name", tool.name},
                      {"description", tool.description},
                      {"inputSchema", tool.input_schema}};
}

}  // namespace kovrin::app
