#include "app/dev_mode/dev_mode.hpp"

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::dev_mode";

}  // namespace

std::expected<void, std::error_code> save_dev_mode(const fs::path& path, bool enabled) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  return write_file_atomic(path, serialize_dev_mode_state(enabled));
}

bool load_dev_mode(const std::expected<fs::path, std::string>& config_dir,
                   std::size_t plugin_count) {
  if (!config_dir) {
    log_warn(kTarget,
             "[dev_mode] 获取 app_config_dir 失败，开发者模式降级为关闭：" + config_dir.error());
    return false;
  }
  const fs::path path = *config_dir / kDevModeFile;
  const std::string shown = path_text(path);
  auto bytes = read_file_bytes(path, Links::follow);
  if (bytes && !is_valid_utf8(*bytes)) {
    log_warn(kTarget,
             "[dev_mode] 读取 " + shown + " 失败，按默认规则降级：文件内容不是有效的 UTF-8");
  } else if (!bytes && bytes.error() != std::errc::no_such_file_or_directory) {
    log_warn(kTarget,
             "[dev_mode] 读取 " + shown + " 失败，按默认规则降级：" + bytes.error().message());
  } else if (bytes) {
    auto state = deserialize_dev_mode_file(*bytes);
    if (state) return state->enabled;
    log_warn(kTarget,
             "[dev_mode] " + shown + " 内容非法（" + state.error().text() + "），按默认规则降级");
  }
  if (plugin_count == 0) return false;
  if (auto saved = save_dev_mode(path, true); !saved)
    log_warn(kTarget,
             "[dev_mode] 迁移结果落盘失败（本次仍按开启运行）：" + saved.error().message());
  return true;
}

DevModeState dev_mode_get(const std::atomic<bool>& flag) { return {flag.load()}; }

std::expected<DevModeState, AppError> dev_mode_set(
    std::atomic<bool>& flag, bool enabled, const std::expected<fs::path, std::string>& config_dir) {
  if (!config_dir)
    return std::unexpected(
        command_error("E-CMD-IO", "errors.cmd.io", "获取应用配置目录失败：" + config_dir.error()));
  const fs::path path = *config_dir / kDevModeFile;
  if (auto saved = save_dev_mode(path, enabled); !saved)
    return std::unexpected(command_error(
        "E-CMD-IO", "errors.cmd.io",
        "写开发者模式设置失败（" + path_text(path) + "）：" + saved.error().message()));
  flag.store(enabled);
  return DevModeState{enabled};
}

}  // namespace kovrin::app
