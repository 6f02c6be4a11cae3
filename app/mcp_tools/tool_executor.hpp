// The six MCP tools: their catalogue and the executor that runs one call on one library. The
// MCP request handler, the REST API and the command line's server all call the same executor.
//
//   auto out = kovrin::app::call_mcp_tool("get_question", json::Object{{"id", "01J…"}}, root);
//   if (out.kind == kovrin::app::ToolCallOutcome::Kind::done) reply(out.value);
//
//   json::Array tools;
//   for (const auto& t : kovrin::app::list_mcp_tools()) tools.push_back(mcp_tool_json(t));
//
// A failed call carries an application error with a code of the table: "E-MCP-ARGS" (arguments
// or exam plan unusable), "E-MCP-NOTFOUND" (no such question), "E-MCP-IO" (a library store
// failed); compose_draft passes on the errors of exam composition and templates, written with
// their bracketed codes ("[E_CMD_IO]", "[E_CMD_MISSING_QID]", "[E_CMD_NO_TEMPLATE]",
// "[E_CMD_PARSE]"), and create_question answers every refusal of the question store as
// "E-CMD-IMPORT-LINT". Its text (tool_failure_text) is written where the call is answered: the
// MCP result's text, the REST error body's message. Every JSON object a tool builds has its
// members in ascending order of name.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

class LibraryIndexReaders;

// One entry of the catalogue: the protocol's tool description with its three members.
struct McpTool {
  std::string name;
  std::string description;
  json::Object input_schema;  // members in ascending order of name
};

// The six tools in catalogue order; a fresh list on every call.
std::vector<McpTool> list_mcp_tools();

// The protocol's Tool record of `tool`: {"name", "description", "inputSchema"} in the record's
// own member order (the protocol's, as its peers write it); the schema inside keeps the
// ascending order it was written in. No title, output schema, annotations or icons.
json::Value mcp_tool_json(const McpTool& tool);

// The input schema a tool description holds: an object's members, an empty object for any
// other value.
json::Object json_object_or_empty(json::Value value);

struct ToolCallOutcome {
  enum class Kind { no_such_tool, failed, done };
  // How a failure is written: "CODE: detail", or "[CODE] detail" for the errors of exam
  // composition and templates.
  enum class Form { coded, bracketed };
  Kind kind = Kind::no_such_tool;
  std::optional<AppError> error;  // failed
  json::Value value;              // done
  Form form = Form::coded;        // failed
  // A failure of the library's stores that the tool answers under its own code: the store's
  // error as it came, which a door with codes of its own (the REST API) words instead, so that
  // its answer names no code of the MCP tools. Absent for every other outcome.
  std::optional<AppError> beneath = std::nullopt;
};

// The text of a failed call, which begins with its code: coded_error_text of the error, or
// exam_error_text for the bracketed form. Empty for an outcome that did not fail.
std::string tool_failure_text(const ToolCallOutcome& outcome);

// Runs one tool call synchronously; blocks on the library's index and files. `arguments`
// absent counts as the empty object. The name is matched exactly; an unknown one gives
// no_such_tool without reading the arguments. Safe to call from several threads at once.
ToolCallOutcome call_mcp_tool(std::string_view name, const std::optional<json::Object>& arguments,
                              const std::filesystem::path& library_root);

// The same call on the library of `readers`, the read-only index handles a server keeps for
// it: search and get_question read through them instead of opening the index for the call, and
// answer what the call above answers. The tools that write or render open what they need as
// above (create_question writes through the question store). Safe to call from several threads
// at once on the same readers.
ToolCallOutcome call_mcp_tool(std::string_view name, const std::optional<json::Object>& arguments,
                              LibraryIndexReaders& readers);

// An executor of calls in the form the servers take them.
using McpToolExecutor = std::function<ToolCallOutcome(std::string_view name,
                                                      const std::optional<json::Object>& arguments,
                                                      const std::filesystem::path& library_root)>;

// The executor of a server of `library_root`: call_mcp_tool on read-only index handles that
// every copy of the executor shares and keeps between calls; a call on another root is the
// call_mcp_tool of that root.
McpToolExecutor kept_index_tool_executor(const std::filesystem::path& library_root);

}  // namespace kovrin::app
