// The start of the MCP server over standard input and output that both programs run (the
// desktop program's "--mcp" mode and `kovrin serve --mcp`), once each has recorded its
// application configuration folder: the library from KOVRIN_LIBRARY, the consent gate, the
// current-thread runtime and the server. Nothing of it writes to standard output.
//
//   auto library = mcp_library_from_env(process_env);
//   if (!library) return fail(kMcpNoLibraryMessage);
//   McpStdioEnd end = serve_mcp_stdio(*library, app_config_dir());
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.hpp"

namespace kovrin::app {

inline constexpr std::string_view kMcpNoLibraryMessage =
    "未设置 KOVRIN_LIBRARY 环境变量。请在 MCP 配置中指定库路径。";

// KOVRIN_LIBRARY unchanged (not trimmed, not tested as a folder); none when it is unset, empty
// or not valid UTF-8.
std::optional<std::string> mcp_library_from_env(const EnvLookup& env = process_env);

// How serving ended: the exit status, and the one line for standard error (empty for none).
struct McpStdioEnd {
  int status = 0;
  std::string message;
};

// The gate on the settings folder's `mcp-settings.json`, then the runtime ("创建异步运行时失败：
// …") and run_mcp_stdio_server on `library`: status 0 when the peer closed the connection, 1
// with the failure's text otherwise.
McpStdioEnd serve_mcp_stdio(const std::string& library,
                            const std::expected<std::filesystem::path, std::string>& settings_dir);

}  // namespace kovrin::app
