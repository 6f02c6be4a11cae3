#include "app/bin/kovrin/cmd_serve.hpp"

#include <fmt/core.h>

#include <cstdio>

#include "app/app_config/config_dir.hpp"
#include "app/mcp/stdio_start.hpp"

namespace kovrin::cli {

int run_mcp_stdio_cli() {
  std::optional<std::string> library = app::mcp_library_from_env(process_env);
  if (!library) {
    fmt::print(stderr, "{}\n", app::kMcpNoLibraryMessage);
    return 1;
  }
  app::McpStdioEnd end = app::serve_mcp_stdio(*library, app::app_config_dir());
  if (!end.message.empty()) fmt::print(stderr, "{}\n", end.message);
  return end.status;
}

int run_serve_cli(const std::vector<std::string>& args) {
  bool mcp = false, http = false, all = false;
  for (const std::string& a : args) {
    mcp = mcp || a == "--mcp";
    http = http || a == "--http";
    all = all || a == "--all";
  }
  if (int{mcp} + int{http} + int{all} != 1) {
    std::fwrite(kServeUsage.data(), 1, kServeUsage.size(), stderr);
    return 1;
  }
  if (mcp) return run_mcp_stdio_cli();
  fmt::print(stderr,
             "kovrin serve {} 尚未提供：本版本只有 MCP stdio server（kovrin serve --mcp）\n",
             http ? "--http" : "--all");
  return 1;
}

}  // namespace kovrin::cli
