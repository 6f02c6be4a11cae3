/*
 * Keeps one process-wide path behind a mutex: the first set_app_config_dir call fills it, and
 * app_config_dir returns a copy, or an error while it is empty.
 */
#include "app/app_config/config_dir.hpp"

#include <mutex>
#include <optional>

namespace kovrin::app {
namespace {

std::mutex g_mu;
std::optional<std::filesystem::path> g_dir;

}  // namespace

bool set_app_config_dir(std::filesystem::path dir) {
  std::lock_guard lock(g_mu);
  if (g_dir) return false;
  g_dir = std::move(dir);
  return true;
}

std::expected<std::filesystem::path, std::string> app_config_dir() {
  std::lock_guard lock(g_mu);
  if (!g_dir) return std::unexpected(std::string("app config 目录未初始化"));
  return *g_dir;
}

}  // namespace kovrin::app
