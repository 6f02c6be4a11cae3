#include "app/shell/entry.hpp"

#include <system_error>

#include "app/app_config/config_dir.hpp"
#include "app/mcp/mcp_settings.hpp"
#include "base/text.hpp"

namespace kovrin::shell {
namespace fs = std::filesystem;

bool mcp_mode_requested(const std::vector<std::string>& arguments) {
  for (const std::string& a : arguments) {
    if (a == "--mcp") return true;  // "--mcp" is UTF-8 itself, so no other test is needed
  }
  return false;
}

McpModeEnd run_mcp_mode(const EnvLookup& env) {
  std::optional<std::string> library = env("KOVRIN_LIBRARY");
  if (!library || library->empty() || !is_valid_utf8(*library))
    return {1, "未设置 KOVRIN_LIBRARY 环境变量。请在 MCP 配置中指定库路径。"};

  // The same folder as the window application's settings screens write.
  if (auto dir = kovrin::app_config_dir(env)) {
    fs::path absolute = *dir;
    std::error_code ec;
    if (!absolute.is_absolute()) {
      fs::path cwd = fs::current_path(ec);
      if (!ec) absolute = cwd / absolute;
    }
    app::set_app_config_dir(absolute);
  }
  if (auto enabled = app::require_mcp_enabled(app::app_config_dir()); !enabled)
    return {1, enabled.error()};

  // The MCP server over standard input and output is not part of this build yet.
  return {1, "启动 MCP server 失败：本版本尚未提供 MCP server"};
}

}  // namespace kovrin::shell
