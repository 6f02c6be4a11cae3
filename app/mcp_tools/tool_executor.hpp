// The six MCP tools: their catalogue and the executor that runs one call on one library. The
// MCP request handler, the REST API and the command line's server all call the same executor.
//
//   auto out = kovrin::app::call_mcp_tool("get_question", json::Object{{"id", "01J…"}}, root);
//   if (out.kind == kovrin::app::ToolCallOutcome::Kind::done) reply(out.value);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace kovrin::app {

// One entry of the catalogue: the protocol's tool description with its three members.
struct McpTool {
  std::string name;
  std::string description;
  json::Object input_schema;  // members in ascending order of name
};

// The six tools in catalogue order; a fresh list on every call.
std::vector<McpTool> list_mcp_tools();

struct ToolCallOutcome {
  enum class Kind { no_such_tool, failed, done };
  Kind kind = Kind::no_such_tool;
  std::string error;  // failed: a text that begins with its code
  json::Value value;  // done
};

// Runs one tool call synchronously; blocks on the library's index and files. `arguments`
// absent counts as the empty object.
ToolCallOutcome call_mcp_tool(std::string_view name, const std::optional<json::Object>& arguments,
                              const std::filesystem::path& library_root);

}  // namespace kovrin::app
