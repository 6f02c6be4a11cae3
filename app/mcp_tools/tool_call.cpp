#include "app/mcp_tools/tool_call.hpp"

#include <exception>

#include "base/telemetry.hpp"

namespace kovrin::app {

ToolJobResult run_mcp_tool_call(std::string_view tool_name,
                                const std::optional<json::Object>& arguments,
                                const std::filesystem::path& library_root,
                                const McpToolRunner& runner) {
  // A tool that throws ends its own job only; the waiting task reads the failure.
  try {
    return runner(tool_name, arguments, library_root);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("task run_mcp_tool_call panicked with message \"") +
                           e.what() + "\"");
  } catch (...) {
    return std::unexpected(std::string("task run_mcp_tool_call panicked"));
  }
}

void record_mcp_tool_audit(const std::filesystem::path& library_root, std::string_view tool_name,
                           McpCallLogSlot& call_log, std::string_view source_label,
                           std::string_view status) noexcept {
  try {
    if (!log_mcp_tool_call(call_log, library_root, source_label, tool_name, status)) return;
    emit_telemetry_event("mcp.tool_called", json::Object{{"tool", std::string(tool_name)},
                                                         {"result_status", std::string(status)}});
  } catch (...) {
    // Bookkeeping only: nothing of it may reach the call or the server.
  }
}

}  // namespace kovrin::app
