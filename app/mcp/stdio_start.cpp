#include "app/mcp/stdio_start.hpp"

#include "app/mcp/mcp_settings.hpp"
#include "app/mcp/server.hpp"
#include "base/text.hpp"

namespace kovrin::app {

std::optional<std::string> mcp_library_from_env(const EnvLookup& env) {
  std::optional<std::string> library = env("KOVRIN_LIBRARY");
  if (!library || library->empty() || !is_valid_utf8(*library)) return std::nullopt;
  return library;
}

McpStdioEnd serve_mcp_stdio(const std::string& library,
                            const std::expected<std::filesystem::path, std::string>& settings_dir) {
  // The settings value itself is not used further: the gate is all this start needs of it.
  if (auto enabled = require_mcp_enabled(settings_dir); !enabled) return {1, enabled.error()};
  auto runtime = McpRuntime::create();
  if (!runtime) return {1, runtime.error()};
  if (auto served = run_mcp_stdio_server(**runtime, std::filesystem::path(library)); !served)
    return {1, served.error()};
  return {0, {}};
}

}  // namespace kovrin::app
