// The two blocking jobs of one MCP tool call, shared by the server over standard input and
// output and the server over HTTP: the job that runs the tool, and the job that records the
// finished call (MCP call log, interface log, telemetry event) that nobody waits for.
//
//   ToolJobResult r = run_mcp_tool_call("search", args, root, call_mcp_tool);   // on the pool
//   pool.post([=] { record_mcp_tool_audit(root, "search", *slot, "mcp_stdio", "ok"); });
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp_tools/tool_executor.hpp"
#include "app/sqlite_util/call_logs.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The executor of one tool call; call_mcp_tool in the programs, a stand-in in tests.
using McpToolRunner = std::function<ToolCallOutcome(std::string_view name,
                                                    const std::optional<json::Object>& arguments,
                                                    const std::filesystem::path& library_root)>;

// The tool's outcome, or the description of the job's failure when the tool threw (the task
// that waits sees the job as failed): "task run_mcp_tool_call panicked with message \"…\"",
// or "task run_mcp_tool_call panicked" for an exception that carries no text.
using ToolJobResult = std::expected<ToolCallOutcome, std::string>;

// Runs the tool once with the call's name and arguments (absent stays absent) on the library
// and hands its outcome back unchanged. Blocks: run it on a blocking worker.
ToolJobResult run_mcp_tool_call(std::string_view tool_name,
                                const std::optional<json::Object>& arguments,
                                const std::filesystem::path& library_root,
                                const McpToolRunner& runner);

// Records one finished call: a row in `mcp_calls` of the library's mcp-call-log.db (through
// the slot's kept connection); only when that store could be opened, a row in its
// interface-log.db (the source label, identity "local", input summary "arguments=<redacted>",
// result summary "status=" and the status, duration 0) and the telemetry event
// "mcp.tool_called" {tool, result_status}, which is dropped where no telemetry sink is set up.
// Never fails and never throws. Blocks: run it on a blocking worker.
void record_mcp_tool_audit(const std::filesystem::path& library_root, std::string_view tool_name,
                           McpCallLogSlot& call_log, std::string_view source_label,
                           std::string_view status) noexcept;

}  // namespace kovrin::app
