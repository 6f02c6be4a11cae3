// The plug-in state the commands share: the plug-ins folder, the installed plug-ins by id
// (read from the folder's `registry.json` at start, written back after each change) and the
// developer-mode switch, which unlocks the plug-in developer surfaces and the plug-in panels;
// also the built-in plug-ins shipped in the resource folder's "builtin-plugins".
//
//   auto state = kovrin::app::load_plugin_state(app_data_dir());   // never fails
//   state->dev_mode = load_dev_mode(app_config_dir(), installed_plugin_count(*state));
//   auto p = kovrin::app::find_plugin_by_id(*state, "hello");   // a copy, or E-PLUGIN-NOT-FOUND
//
// A broken registry leaves the set empty, a broken entry is skipped and a permission the
// manifest does not declare is dropped, each with one warning; nothing here stops the start.
// When the data folder is unknown the plug-ins folder is the relative "plugins": the set
// stays empty, and saving the registry or installing is refused rather than writing into
// the working folder.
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

#include "app/error/app_error.hpp"
#include "app/plugin/plugin_cache.hpp"
#include "app/plugin/plugin_records.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

inline constexpr std::string_view kPluginsFolder = "plugins";
inline constexpr std::string_view kPluginRegistryFile = "registry.json";

// One accepted registry entry.
struct InstalledPlugin {
  Manifest manifest;
  std::vector<std::string> authorized_permissions;  // granted and declared, in entry order
  // Always the plug-ins folder joined with the manifest id, whatever the entry says.
  std::filesystem::path install_dir;
  bool enabled = false;
  PluginSource source = PluginSource::user;
  friend bool operator==(const InstalledPlugin&, const InstalledPlugin&) = default;
};

// The installed plug-ins by manifest id, in byte order of the id.
using InstalledPlugins = std::map<std::string, InstalledPlugin>;

struct PluginState {
  std::filesystem::path plugins_dir{std::string(kPluginsFolder)};
  // Ready instances and failed preparations (plugin_instances.hpp); never saved.
  PluginInstanceCache instance_cache;
  PluginFailureCache failure_cache;
  PoisonMutex<InstalledPlugins> installed_plugins;
  std::atomic<bool> dev_mode{false};
};

// One built-in plug-in as the built-in list shows it (the same record, with the same keys,
// serves the command that lists the built-in set).
struct BuiltinPluginInfo {
  std::string id;
  std::string name;
  std::string version;  // of the built-in copy
  std::string author;
  std::string description;
  std::vector<std::string> permissions;          // declared by the manifest
  bool has_panel = false;                        // `hasPanel`
  bool installed = false;                        // a plug-in of this id is installed
  std::optional<std::string> installed_version;  // `installedVersion`; none when not installed
  friend bool operator==(const BuiltinPluginInfo&, const BuiltinPluginInfo&) = default;
};

// Reads `registry.json` of `plugins_dir` into installed plug-ins: a missing file gives none;
// fails with "E-PLUGIN-IO: 读 registry.json 失败：…" or "E-PLUGIN-IO: registry.json 解析失败：…"
// (an entry without one of its four required keys fails the whole file). Entries whose
// manifest does not parse or check are skipped and undeclared permissions dropped, each with
// its warning (target kovrin_local_lib::plugin); a later entry of the same id wins.
std::expected<InstalledPlugins, std::string> read_plugin_registry(
    const std::filesystem::path& plugins_dir);

// The state at start from the application data folder (or why it cannot be had): its
// "plugins" folder and registry, or an empty set with a warning (target
// kovrin_local_lib::app_setup) when the folder is unknown ("plugins" then) or the registry
// unreadable. The developer-mode switch is off; the caller decides it.
std::shared_ptr<PluginState> load_plugin_state(
    const std::expected<std::filesystem::path, std::string>& data_dir);

// Nothing when `plugins_dir` is a resolved (absolute) folder; else "E-PLUGIN-IO: …": the data
// folder was not found at start, and a relative folder would put plug-ins and their registry
// into whatever the working folder is. Installs ask this before they copy anything.
std::expected<void, std::string> check_plugins_dir_resolved(
    const std::filesystem::path& plugins_dir);

// Writes `installed` to `plugins_dir`/registry.json (atomically, the folder made first): one
// entry per plug-in in byte order of the id, the manifest as compact text, the folder as
// text. Refused as check_plugins_dir_resolved says; other failures "E-PLUGIN-IO: 创建插件目录
// 失败：…", "E-PLUGIN-IO: 序列化 registry.json 失败：…", "E-PLUGIN-IO: 写 registry.json 失败：…".
// The caller holds the lock of the map from its change until this returns.
std::expected<void, std::string> save_plugin_registry(const InstalledPlugins& installed,
                                                      const std::filesystem::path& plugins_dir);

// Stores `record` under its manifest id, dropping a record already stored there.
void insert_plugin_record(InstalledPlugins& installed, InstalledPlugin record);

// The number of installed plug-ins, under the state's lock.
std::size_t installed_plugin_count(PluginState& state);

// A copy of the plug-in's record, taken under the lock; "E-PLUGIN-NOT-FOUND: 插件 <id> 未安装"
// for an unknown id, the E-CMD-LOCK text when the lock is poisoned.
std::expected<InstalledPlugin, std::string> find_plugin_by_id(PluginState& state,
                                                              const std::string& id);

// "builtin-plugins" in the application's resource folder, or the error from
// "E-PLUGIN-NOT-FOUND: 无法定位内置插件目录：…" when the resource folder is unknown.
std::expected<std::filesystem::path, AppError> builtin_plugins_dir(
    const std::expected<std::filesystem::path, std::string>& resource_dir);

// The checked manifest of the plug-in folder `dir`; "E-PLUGIN-MANIFEST: 读 manifest.json
// 失败：…" when the file cannot be read as UTF-8 text, else what parse_plugin_manifest says.
std::expected<Manifest, std::string> read_manifest_file(const std::filesystem::path& dir);

// The built-in plug-ins of `builtin_dir`: one item per sub-folder whose manifest reads and
// checks (a broken one is skipped with the warning "[plugin] 内置插件 <folder> 的 manifest
// 无效，已跳过：…"), marked with the installed version of the same id, in byte order of the
// id. A folder that cannot be listed gives none; a poisoned lock the E-CMD-LOCK text.
std::expected<std::vector<BuiltinPluginInfo>, std::string> list_builtin_plugins(
    const std::filesystem::path& builtin_dir, PluginState& state);

// The item as compact JSON, its nine keys in declaration order, `installedVersion` null when
// none.
std::string serialize_builtin_plugin_info(const BuiltinPluginInfo& info);
void serialize_builtin_plugin_info(json::Writer& w, const BuiltinPluginInfo& info);

}  // namespace kovrin::app
