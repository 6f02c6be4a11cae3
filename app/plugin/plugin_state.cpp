#include "app/plugin/plugin_state.hpp"

#include <algorithm>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPluginTarget = "kovrin_local_lib::plugin";
constexpr std::string_view kSetupTarget = "kovrin_local_lib::app_setup";

template <class T, class F>
auto with_lock(PoisonMutex<T>& m, F&& f) {
  auto held = m.lock();
  auto& guard = held ? *held : held.error().guard;
  return f(*guard);
}

}  // namespace

std::expected<std::map<std::string, InstalledPlugin>, std::string> read_plugin_registry(
    const fs::path& plugins_dir) {
  std::map<std::string, InstalledPlugin> installed;
  const fs::path registry = plugins_dir / kPluginRegistryFile;
  std::error_code ec;
  const fs::file_status st = fs::status(registry, ec);
  if (ec || st.type() == fs::file_type::not_found) return installed;  // nothing installed yet
  auto text = read_file_bytes(registry);
  if (!text)
    return std::unexpected("E-PLUGIN-IO: 读 registry.json 失败：" + text.error().message());
  auto file = deserialize_registry_file(*text);
  if (!file) return std::unexpected("E-PLUGIN-IO: registry.json 解析失败：" + file.error().text());
  for (auto& entry : file->entries) {
    auto manifest = deserialize_plugin_manifest(entry.manifest_json);
    if (!manifest) {
      log_warn(kPluginTarget,
               "[plugin] registry.json 中一条插件记录 manifest "
               "解析失败，跳过该条目（其余插件不受影响）：" +
                   manifest.error().text());
      continue;
    }
    InstalledPlugin p;
    p.install_dir = plugins_dir / manifest->id;
    for (auto& permission : entry.authorized_permissions) {
      const auto& declared = manifest->permissions;
      if (std::find(declared.begin(), declared.end(), permission) != declared.end()) {
        p.granted_permissions.push_back(permission);
      } else {
        log_warn(kPluginTarget, "[plugin] 插件 " + manifest->id +
                                    " 的 authorized_permissions 里的 " + permission +
                                    " 未在 manifest.permissions 中声明，已丢弃");
      }
    }
    p.enabled = entry.enabled;
    p.source = entry.source;
    std::string id = manifest->id;
    p.manifest = std::move(*manifest);
    installed.insert_or_assign(std::move(id), std::move(p));
  }
  return installed;
}

std::shared_ptr<PluginState> load_plugin_state(
    const std::expected<fs::path, std::string>& data_dir) {
  auto state = std::make_shared<PluginState>();
  if (!data_dir) {
    log_warn(kSetupTarget,
             "[plugin] 获取 app_data_dir 失败，插件系统本次降级为空状态：" + data_dir.error());
    return state;
  }
  state->plugins_dir = *data_dir / kPluginsFolder;
  auto installed = read_plugin_registry(state->plugins_dir);
  if (!installed) {
    log_warn(kSetupTarget,
             "[plugin] 初始化插件状态失败，插件系统本次降级为空状态：" + installed.error());
    return state;
  }
  with_lock(state->plugins, [&](auto& map) { map = std::move(*installed); });
  return state;
}

std::size_t installed_plugin_count(PluginState& state) {
  return with_lock(state.plugins, [](const auto& map) { return map.size(); });
}

std::optional<InstalledPlugin> find_plugin_by_id(PluginState& state, const std::string& id) {
  return with_lock(state.plugins, [&](const auto& map) -> std::optional<InstalledPlugin> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace kovrin::app
