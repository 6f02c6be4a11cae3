#include "app/shell/entry.hpp"

#include <system_error>

#include "app/app_config/config_dir.hpp"
#include "app/mcp/stdio_start.hpp"

namespace kovrin::shell {
namespace fs = std::filesystem;

bool mcp_mode_requested(const std::vector<std::string>& arguments) {
  for (const std::string& a : arguments) {
    if (a == "--mcp") return true;  // "--mcp" is UTF-8 itself, so no other test is needed
  }
  return false;
}

McpModeEnd run_mcp_mode(const EnvLookup& env) {
  std::optional<std::string> library = app::mcp_library_from_env(env);
  if (!library) return {1, std::string(app::kMcpNoLibraryMessage)};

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
  // The gate, the current-thread runtime on this thread and the server until the peer closes.
  app::McpStdioEnd end = app::serve_mcp_stdio(*library, app::app_config_dir());
  return {end.status, std::move(end.message)};
}

}  // namespace kovrin::shell
