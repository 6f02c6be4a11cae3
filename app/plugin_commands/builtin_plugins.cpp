#include "app/plugin_commands/builtin_plugins.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/plugin_host/failure_codes.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

AppError from_text(std::string text) { return app_error_from_message(std::move(text)); }

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::expected<void, AppError> require_plugin_dev_mode(const PluginState& state) {
  if (state.dev_mode.load()) return {};
  return std::unexpected(plugin_error(kPluginNotFound, "开发者模式未开启，插件面板不可用"));
}

std::expected<std::vector<BuiltinPluginInfo>, AppError> list_builtin(PluginState& state,
                                                                     const ProgramResources& res) {
  auto dir = builtin_plugins_dir(res.dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto on = require_plugin_dev_mode(state); !on) return std::unexpected(std::move(on.error()));
  auto items = list_builtin_plugins(*dir, state);
  if (!items) return std::unexpected(from_text(std::move(items.error())));
  return std::move(*items);
}

std::expected<PluginSummary, AppError> install_builtin(PluginState& state,
                                                       const ProgramResources& res,
                                                       const std::string& id,
                                                       const std::vector<std::string>& granted,
                                                       const PluginFileOps& ops) {
  auto dir = builtin_plugins_dir(res.dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto on = require_plugin_dev_mode(state); !on) return std::unexpected(std::move(on.error()));
  if (auto found = find_plugin_by_id(state, id); found) {
    if (found->source == PluginSource::user) {
      return std::unexpected(plugin_error(
          kPluginManifest,
          "已存在同 id 的用户插件 " + id + "（版本 " + found->manifest.version +
              "），内置插件不会覆盖它；如需安装内置版，请先在「已安装」列表中卸载该用户插件"));
    }
  } else if (found.error().find(kPluginNotFound.text) == std::string::npos) {
    return std::unexpected(from_text(std::move(found.error())));
  }
  if (id.empty() || !std::all_of(id.begin(), id.end(), is_id_char))
    return std::unexpected(plain_io_error("非法 id（仅允许小写字母/数字/连字符）：" + id));
  const fs::path folder = *dir / id;
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec)) || ec)
    return std::unexpected(plugin_error(kPluginNotFound, "内置插件 " + id + " 不存在"));
  auto manifest = read_manifest_file(folder);
  if (!manifest) return std::unexpected(from_text(std::move(manifest.error())));
  if (manifest->id != id) {
    return std::unexpected(plugin_error(
        kPluginManifest,
        "内置插件目录 " + id + " 的 manifest.id（" + manifest->id + "）与目录名不一致"));
  }
  return install_plugin(state, folder.string(), granted, PluginSource::builtin, ops);
}

}  // namespace kovrin::app
