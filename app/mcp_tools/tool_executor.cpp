/*
 * Compares the tool name with six literals and hands the call to that tool's own function, which
 * builds the whole outcome. A failure stays an error value until `tool_failure_text` words it in
 * the form the outcome names.
 */
#include "app/mcp_tools/tool_executor.hpp"

#include "app/exam/exam_error.hpp"
#include "app/mcp_tools/tool_internal.hpp"

namespace kovrin::app {

using namespace mcp_tools_internal;

ToolCallOutcome call_mcp_tool(std::string_view name, const std::optional<json::Object>& arguments,
                              const std::filesystem::path& library_root) {
  // A named constant keeps both branches of the conditional lvalues, so `args` refers to the
  // caller's object instead of a copy.
  static const json::Object kNoArguments;
  const json::Object& args = arguments ? *arguments : kNoArguments;
  if (name == "search") return search_tool(args, library_root);
  if (name == "get_question") return get_question_tool(args, library_root);
  if (name == "list_libraries") return list_libraries_tool(library_root);
  if (name == "lint_question") return lint_question_tool(args);
  if (name == "compose_draft") return compose_draft_tool(args, library_root);
  if (name == "create_question") return create_question_tool(args, library_root);
  return ToolCallOutcome{};
}

std::string tool_failure_text(const ToolCallOutcome& outcome) {
  if (outcome.kind != ToolCallOutcome::Kind::failed || !outcome.error) return {};
  if (outcome.form == ToolCallOutcome::Form::bracketed) return exam_error_text(*outcome.error);
  return coded_error_text(*outcome.error);
}

}  // namespace kovrin::app
