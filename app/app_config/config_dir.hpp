// The process-wide application configuration folder, the folder of `mcp-settings.json`.
// Filled once at start with an absolute path; later fills are ignored.
//
//   kovrin::app::set_app_config_dir("/home/t/.config/com.kovrin.local");
//   auto dir = kovrin::app::app_config_dir();
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kovrin::app {

// Fills the cell. Returns true when this call filled it, false when it was already filled (the
// first value stays). Thread-safe.
bool set_app_config_dir(std::filesystem::path dir);

// The recorded folder, or the error "app config 目录未初始化" while the cell is empty.
std::expected<std::filesystem::path, std::string> app_config_dir();

// The configuration folder as the start-up hands it to the commands that keep their settings
// files there (a managed service, so that tests give each dispatcher a folder of its own), or
// why it is unknown.
struct AppConfigFolder {
  std::expected<std::filesystem::path, std::string> dir =
      std::unexpected(std::string("未设置应用配置目录"));
};

}  // namespace kovrin::app
