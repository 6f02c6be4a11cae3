// The plug-in state the commands share: the plug-ins folder, the installed plug-ins by id
// (read from the folder's `registry.json` at start) and the developer-mode switch, which
// unlocks the plug-in developer surfaces and the plug-in panels.
//
//   auto state = kovrin::app::load_plugin_state(app_data_dir());   // never fails
//   state->dev_mode = load_dev_mode(app_config_dir(), installed_plugin_count(*state));
//   auto p = kovrin::app::find_plugin_by_id(*state, "com.example.hello");  // a copy
//
// A broken registry leaves the set empty, a broken entry is skipped and a permission the
// manifest does not declare is dropped, each with one warning; nothing here stops the start.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/plugin/plugin_records.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

inline constexpr std::string_view kPluginsFolder = "plugins";
inline constexpr std::string_view kPluginRegistryFile = "registry.json";

// One accepted registry entry.
struct InstalledPlugin {
  Manifest manifest;
  // Always the plug-ins folder joined with the manifest id, whatever the entry says.
  std::filesystem::path install_dir;
  std::vector<std::string> granted_permissions;  // authorised and declared, in entry order
  bool enabled = false;
  PluginSource source = PluginSource::user;
  friend bool operator==(const InstalledPlugin&, const InstalledPlugin&) = default;
};

struct PluginState {
  std::filesystem::path plugins_dir{std::string(kPluginsFolder)};
  PoisonMutex<std::map<std::string, InstalledPlugin>> plugins;
  std::atomic<bool> dev_mode{false};
};

// Reads `registry.json` of `plugins_dir` into installed plug-ins: a missing file gives none;
// fails with "E-PLUGIN-IO: 读 registry.json 失败：…" or "E-PLUGIN-IO: registry.json 解析失败：…".
// Entries whose manifest does not parse are skipped and undeclared permissions dropped, each
// with its warning (target kovrin_local_lib::plugin); a later entry of the same id wins.
std::expected<std::map<std::string, InstalledPlugin>, std::string> read_plugin_registry(
    const std::filesystem::path& plugins_dir);

// The state at start from the application data folder (or why it cannot be had): its
// "plugins" folder and registry, or an empty set with a warning (target
// kovrin_local_lib::app_setup) when the folder is unknown ("plugins" then) or the registry
// unreadable. The developer-mode switch is off; the caller decides it.
std::shared_ptr<PluginState> load_plugin_state(
    const std::expected<std::filesystem::path, std::string>& data_dir);

// The number of installed plug-ins, under the state's lock.
std::size_t installed_plugin_count(PluginState& state);

// A copy of the plug-in's record, taken under the lock; none for an unknown id.
std::optional<InstalledPlugin> find_plugin_by_id(PluginState& state, const std::string& id);

}  // namespace kovrin::app
