/*
 * Reads, holds and saves the installed plug-ins, and lists the built-in ones beside them. At start
 * load_plugin_state sets the plug-ins folder, runs read_plugin_registry over it and moves the
 * resulting map into the shared state. Lookups and counts then take the map's mutex, while
 * save_plugin_registry works on a map its caller passes in and has locked. Each record enters a
 * map through insert_plugin_record, so its key equals its manifest id. Failures travel as
 * ready-made text with a code at the front, except in builtin_plugins_dir, which gives an
 * AppError.
 */
#include "app/plugin/plugin_state.hpp"

#include <algorithm>
#include <system_error>

#include "app/plugin/plugin_manifest.hpp"
#include "app/plugin_host/failure_codes.hpp"
#include "base/atomic_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPluginTarget = "kovrin_local_lib::plugin";
constexpr std::string_view kSetupTarget = "kovrin_local_lib::app_setup";

// Runs f on the guarded value even when the mutex is poisoned, because the lock's error carries
// the guard too. installed_plugin_count therefore still answers after a holder has thrown, where
// find_plugin_by_id returns the lock error.
template <class T, class F>
auto with_lock(PoisonMutex<T>& m, F&& f) {
  auto held = m.lock();
  auto& guard = held ? *held : held.error().guard;
  return f(*guard);
}

using json::field;

// The order of this table is the order of the keys in the JSON text, which the tests compare as a
// whole string. Moving a row changes the output.
constexpr json::FieldDesc kBuiltinInfoFields[] = {
    field<&BuiltinPluginInfo::id>("id"),
    field<&BuiltinPluginInfo::name>("name"),
    field<&BuiltinPluginInfo::version>("version"),
    field<&BuiltinPluginInfo::author>("author"),
    field<&BuiltinPluginInfo::description>("description"),
    field<&BuiltinPluginInfo::permissions>("permissions"),
    field<&BuiltinPluginInfo::has_panel>("hasPanel"),
    field<&BuiltinPluginInfo::installed>("installed"),
    field<&BuiltinPluginInfo::installed_version>("installedVersion"),
};
constexpr auto kBuiltinInfo =
    json::record<BuiltinPluginInfo>("BuiltinPluginInfo", kBuiltinInfoFields);

}  // namespace

std::expected<InstalledPlugins, std::string> read_plugin_registry(const fs::path& plugins_dir) {
  InstalledPlugins installed;
  const fs::path registry = plugins_dir / kPluginRegistryFile;
  std::error_code ec;
  const fs::file_status st = fs::status(registry, ec);
  if (ec || st.type() == fs::file_type::not_found) return installed;  // nothing installed yet
  auto text = read_file_bytes(registry);
  if (!text)
    return std::unexpected(
        plugin_failure_text(kPluginIo, "读 registry.json 失败：" + text.error().message()));
  // The file is read as text: bytes that are not UTF-8 are a failed read, not a bad registry.
  if (!is_valid_utf8(*text))
    return std::unexpected(plugin_failure_text(
        kPluginIo, "读 registry.json 失败：stream did not contain valid UTF-8"));
  // A failure here loses every entry, whereas a bad manifest text inside a well-formed entry costs
  // just that entry in the loop below.
  auto file = deserialize_registry_file(*text);
  if (!file)
    return std::unexpected(
        plugin_failure_text(kPluginIo, "registry.json 解析失败：" + file.error().text()));
  for (auto& entry : file->entries) {
    auto manifest = parse_plugin_manifest(entry.manifest_json);
    if (!manifest) {
      log_warn(kPluginTarget,
               "[plugin] registry.json 中一条插件记录 manifest "
               "解析失败，跳过该条目（其余插件不受影响）：" +
                   manifest.error());
      continue;
    }
    InstalledPlugin p;
    // The path is built from the checked id and entry.install_dir is not consulted, so a registry
    // that was moved or edited still points into this plugins_dir.
    p.install_dir = plugins_dir / manifest->id;
    // Keeps the intersection of granted and declared, in the order of the grants. With
    // kv.readwrite declared and net.fetch granted, the list ends up empty and one warning is
    // logged.
    for (auto& permission : entry.authorized_permissions) {
      const auto& declared = manifest->permissions;
      if (std::find(declared.begin(), declared.end(), permission) != declared.end()) {
        p.authorized_permissions.push_back(permission);
      } else {
        log_warn(kPluginTarget, "[plugin] 插件 " + manifest->id +
                                    " 的 authorized_permissions 里的 " + permission +
                                    " 未在 manifest.permissions 中声明，已丢弃");
      }
    }
    p.enabled = entry.enabled;
    p.source = entry.source;
    // The move comes last because the id and the declared permissions are read from *manifest
    // above; after it they are no longer usable.
    p.manifest = std::move(*manifest);
    insert_plugin_record(installed, std::move(p));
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
  // Set before the registry is read, so an unreadable registry still leaves the real folder in the
  // state and just the map empty.
  state->plugins_dir = *data_dir / kPluginsFolder;
  auto installed = read_plugin_registry(state->plugins_dir);
  if (!installed) {
    log_warn(kSetupTarget,
             "[plugin] 初始化插件状态失败，插件系统本次降级为空状态：" + installed.error());
    return state;
  }
  // The registry was read without the lock, which is held here just for the move into the map.
  with_lock(state->installed_plugins, [&](auto& map) { map = std::move(*installed); });
  return state;
}

std::expected<void, std::string> check_plugins_dir_resolved(const fs::path& plugins_dir) {
  // A found data folder is always absolute; the stand-in "plugins" is not.
  if (plugins_dir.is_absolute()) return {};
  return std::unexpected(plugin_failure_text(
      kPluginIo, "未能定位应用数据目录，插件目录不可用，拒绝写入：" + plugins_dir.string()));
}

std::expected<void, std::string> save_plugin_registry(const InstalledPlugins& installed,
                                                      const fs::path& plugins_dir) {
  // Has to precede create_directories, which would otherwise make a relative folder inside the
  // working folder before the refusal.
  if (auto ok = check_plugins_dir_resolved(plugins_dir); !ok) return ok;
  std::error_code ec;
  fs::create_directories(plugins_dir, ec);
  if (ec)
    return std::unexpected(plugin_failure_text(kPluginIo, "创建插件目录失败：" + ec.message()));
  // The map is ordered by std::string's comparison, which is the byte order of the ids.
  RegistryFile file;
  for (const auto& [id, p] : installed) {
    // install_dir is written because reading requires the key, although read_plugin_registry then
    // computes the folder anew from the id.
    file.entries.push_back(RegistryFileEntry{serialize_plugin_manifest(p.manifest), p.enabled,
                                             p.authorized_permissions, p.install_dir.string(),
                                             p.source});
  }
  // The whole text is built before the file is touched. A folder path that is not valid UTF-8
  // fails here, and the registry on disk stays as it was.
  auto text = serialize_registry_file(file);
  if (!text)
    return std::unexpected(
        plugin_failure_text(kPluginIo, "序列化 registry.json 失败：" + text.error().message));
  if (auto written = write_file_atomic(plugins_dir / kPluginRegistryFile, *text); !written)
    return std::unexpected(
        plugin_failure_text(kPluginIo, "写 registry.json 失败：" + written.error().message()));
  return {};
}

void insert_plugin_record(InstalledPlugins& installed, InstalledPlugin record) {
  // The id is copied out first, so that the key does not depend on a record that is being moved
  // from in the same call.
  std::string id = record.manifest.id;
  installed.insert_or_assign(std::move(id), std::move(record));
}

std::size_t installed_plugin_count(PluginState& state) {
  return with_lock(state.installed_plugins, [](const auto& map) { return map.size(); });
}

std::expected<InstalledPlugin, std::string> find_plugin_by_id(PluginState& state,
                                                              const std::string& id) {
  auto held = state.installed_plugins.lock();
  if (!held) return std::unexpected(fmt_app_error(lock_poisoned_error(std::move(held.error()))));
  const InstalledPlugins& map = **held;
  auto it = map.find(id);
  if (it == map.end())
    return std::unexpected(plugin_failure_text(kPluginNotFound, "插件 " + id + " 未安装"));
  // The copy is made while `held` still owns the lock, so the caller can keep or change it without
  // locking.
  return it->second;
}

std::expected<fs::path, AppError> builtin_plugins_dir(
    const std::expected<fs::path, std::string>& resource_dir) {
  if (!resource_dir) {
    return std::unexpected(
        plugin_error(kPluginNotFound, "无法定位内置插件目录：" + resource_dir.error()));
  }
  // The folder is not checked for existence; list_builtin_plugins turns one that cannot be opened
  // into an empty list.
  return *resource_dir / "builtin-plugins";
}

std::expected<Manifest, std::string> read_manifest_file(const fs::path& dir) {
  auto bytes = read_file_bytes(dir / "manifest.json");
  if (!bytes)
    return std::unexpected(
        plugin_failure_text(kPluginManifest, "读 manifest.json 失败：" + bytes.error().message()));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(plugin_failure_text(
        kPluginManifest, "读 manifest.json 失败：stream did not contain valid UTF-8"));
  return parse_plugin_manifest(*bytes);
}

std::expected<std::vector<BuiltinPluginInfo>, std::string> list_builtin_plugins(
    const fs::path& builtin_dir, PluginState& state) {
  // Manifests are collected before the lock is taken, so other users of the map do not wait for
  // the disk.
  std::vector<Manifest> manifests;
  std::error_code ec;
  fs::directory_iterator it(builtin_dir, ec);
  if (ec) return std::vector<BuiltinPluginInfo>{};  // no built-in set shipped
  // Both the iterator and is_directory use error codes, so a file system error ends the loop or
  // skips the item instead of throwing. Plain files beside the plug-in folders are passed over
  // without a warning.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    auto manifest = read_manifest_file(it->path());
    if (!manifest) {
      log_warn(kPluginTarget, "[plugin] 内置插件 " + it->path().string() +
                                  " 的 manifest 无效，已跳过：" + manifest.error());
      continue;
    }
    manifests.push_back(std::move(*manifest));
  }
  auto held = state.installed_plugins.lock();
  if (!held) return std::unexpected(fmt_app_error(lock_poisoned_error(std::move(held.error()))));
  const InstalledPlugins& map = **held;
  std::vector<BuiltinPluginInfo> items;
  for (Manifest& m : manifests) {
    BuiltinPluginInfo info;
    info.id = m.id;
    info.name = m.name;
    info.version = m.version;
    info.author = m.author;
    info.description = m.description;
    info.permissions = m.permissions;
    info.has_panel = m.panel.has_value();
    // The match is by manifest id; the sub-folder's name plays no part. A built-in 2.0.0 with an
    // installed 0.9.0 is listed with version 2.0.0 and installed_version 0.9.0.
    if (auto found = map.find(m.id); found != map.end()) {
      info.installed = true;
      info.installed_version = found->second.manifest.version;
    }
    items.push_back(std::move(info));
  }
  // Directory iteration has no specified order, so the list is sorted to be repeatable. Items with
  // equal ids are all kept, in the order they were found.
  std::stable_sort(
      items.begin(), items.end(),
      [](const BuiltinPluginInfo& a, const BuiltinPluginInfo& b) { return a.id < b.id; });
  return items;
}

std::string serialize_builtin_plugin_info(const BuiltinPluginInfo& info) {
  // The item holds no number, so the writer has nothing to refuse.
  std::string out;
  json::Writer w(out);
  serialize_builtin_plugin_info(w, info);
  return out;
}

void serialize_builtin_plugin_info(json::Writer& w, const BuiltinPluginInfo& info) {
  json::write(w, kBuiltinInfo, info);
}

}  // namespace kovrin::app
