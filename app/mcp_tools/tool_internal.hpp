// Pieces the tool executor's sources share: the outcomes, the reading of a tool's argument
// record, and the tools themselves, one function each.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/error/app_error.hpp"
#include "app/mcp_tools/tool_executor.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"

namespace kovrin::app::mcp_tools_internal {

inline constexpr TableCode kMcpArgs = "E-MCP-ARGS";
inline constexpr TableCode kMcpNotFound = "E-MCP-NOTFOUND";
inline constexpr TableCode kMcpIo = "E-MCP-IO";

// The tools' own failure of `code`: a command error without a message key, as the table has it
// for the codes that only reach their peers as a text.
inline AppError mcp_error(TableCode code, std::string detail) {
  return command_error(code.text, "", std::move(detail));
}

inline ToolCallOutcome failed(AppError error,
                              ToolCallOutcome::Form form = ToolCallOutcome::Form::coded) {
  return {ToolCallOutcome::Kind::failed, std::move(error), {}, form};
}
inline ToolCallOutcome done(json::Value value) {
  return {ToolCallOutcome::Kind::done, {}, std::move(value)};
}

// Reads the arguments object as `type`. Members the record does not know are skipped; null
// stands for an absent optional member and fails a required one. The failure is the tool's
// E-MCP-ARGS "<tool> 参数解析失败：<reason>", the reason the record reader's one line
// ("missing field `query`", "invalid value: integer `-1`, expected usize").
template <class T>
std::expected<T, AppError> read_arguments(std::string_view tool, const json::Object& arguments,
                                          const json::Type<T>& type) {
  auto read = json::from_value(json::Value(arguments), type);
  if (!read) {
    return std::unexpected(
        mcp_error(kMcpArgs, std::string(tool) + " 参数解析失败：" + read.error().text()));
  }
  return std::move(*read);
}

ToolCallOutcome search_tool(const json::Object& arguments, const std::filesystem::path& root);
ToolCallOutcome get_question_tool(const json::Object& arguments, const std::filesystem::path& root);
ToolCallOutcome list_libraries_tool(const std::filesystem::path& root);
ToolCallOutcome lint_question_tool(const json::Object& arguments);
ToolCallOutcome compose_draft_tool(const json::Object& arguments,
                                   const std::filesystem::path& root);
ToolCallOutcome create_question_tool(const json::Object& arguments,
                                     const std::filesystem::path& root);

// The exam draft's pieces with the clock and the template folder given, for the tests.
ToolCallOutcome compose_draft_at(const json::Object& arguments, const std::filesystem::path& root,
                                 std::uint64_t now_seconds,
                                 const std::optional<std::filesystem::path>& builtin_exam_zh);

}  // namespace kovrin::app::mcp_tools_internal
