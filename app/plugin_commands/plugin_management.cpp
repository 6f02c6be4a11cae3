#include "app/plugin_commands/plugin_management.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/plugin/plugin_instances.hpp"
#include "app/plugin/plugin_manifest.hpp"
#include "app/plugin_host/failure_codes.hpp"
#include "base/build_info.hpp"
#include "base/file_door.hpp"
#include "base/file_lock.hpp"
#include "base/leftovers.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPluginTarget = "kovrin_local_lib::plugin";

AppError from_text(std::string text) { return app_error_from_message(std::move(text)); }

// True when `inner` is `outer` or lies below it, whole components compared.
bool lies_under(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void remove_tree_or_warn(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    log_warn(kPluginTarget,
             fmt::format("{} {} 也失败（不影响主错误上报）：{}", what, dir.string(), ec.message()));
  }
}

// Moves the data files named in `names` from `from` back into `to`; what cannot be moved is
// logged and left where it is.
void move_data_back(const PluginFileOps& ops, const fs::path& from, const fs::path& to,
                    const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (std::error_code ec = ops.rename(from / name, to / name)) {
      log_warn(kPluginTarget, fmt::format("[plugin] 数据文件 {} 未能移回 {}：{}",
                                          (from / name).string(), to.string(), ec.message()));
    }
  }
}

// A staging folder a failed swap left behind holds the data files carried out of the old
// install: they go back into the install folder (made when the swap had removed it) unless it
// has files of those names, so that removing the leftover loses nothing.
void rescue_leftover_data(const PluginFileOps& ops, const fs::path& staging,
                          const fs::path& target) {
  if (!exists_no_follow(staging)) return;
  for (std::string_view name : kPluginDataFiles) {
    const fs::path kept = staging / name;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(kept, ec)) || exists_no_follow(target / name))
      continue;
    fs::create_directories(target, ec);
    if (!ec) ec = ops.rename(kept, target / name);
    if (ec) {
      log_warn(kPluginTarget, fmt::format("[plugin] 遗留临时目录中的数据文件 {} 未能移回 {}：{}",
                                          kept.string(), target.string(), ec.message()));
    }
  }
}

// A leftover named ".<id>.install-staging-<pid>[-<n>]", ".<id>.install-old-<pid>[-<n>]" or
// ".<id>.uninstall-<pid>[-<n>]" (the names of earlier versions had no number).
enum class LeftoverKind { staging, old_copy, removal };
struct InstallLeftover {
  std::string id;
  LeftoverKind kind = LeftoverKind::staging;
  pid_t pid = 0;
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<InstallLeftover> parse_install_leftover(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const std::size_t dot = name.find('.', 1);
  if (dot == std::string_view::npos || dot == 1) return std::nullopt;
  InstallLeftover out;
  out.id = std::string(name.substr(1, dot - 1));
  std::string_view rest = name.substr(dot + 1);
  if (rest.starts_with("install-staging-")) {
    out.kind = LeftoverKind::staging;
    rest.remove_prefix(16);
  } else if (rest.starts_with("install-old-")) {
    out.kind = LeftoverKind::old_copy;
    rest.remove_prefix(12);
  } else if (rest.starts_with("uninstall-")) {
    out.kind = LeftoverKind::removal;
    rest.remove_prefix(10);
  } else {
    return std::nullopt;
  }
  const std::size_t dash = rest.find('-');
  const std::string_view pid = rest.substr(0, dash);
  if (dash != std::string_view::npos && !all_digits(rest.substr(dash + 1))) return std::nullopt;
  if (!all_digits(pid)) return std::nullopt;
  const unsigned long long value = std::stoull(std::string(pid));
  if (value == 0 || value > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
  out.pid = static_cast<pid_t>(value);
  return out;
}

// When the folder's own entry last changed (its ctime). A folder moved aside keeps the
// modification time of its contents, which may be older than the install that moved it; the
// rename itself sets the change time.
std::optional<std::chrono::system_clock::time_point> entry_changed_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch =
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// Whether the process named by the leftover may still be at work on it.
bool leftover_in_use(const InstallLeftover& l, const fs::path& path) {
  const auto changed = entry_changed_at(path);
  return !changed || !writer_is_gone(l.pid, *changed);
}

// The mutex of one plug-in id in one plug-ins folder, shared by every install and uninstall of
// this process; made on first use and kept.
std::mutex& id_mutex(const fs::path& plugins_dir, std::string_view id) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> by_id;
  std::lock_guard held(guard);
  auto& m = by_id[(plugins_dir / id).string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::atomic<bool> g_file_lock_unsupported_logged{false};

// One install or uninstall of a plug-in id at a time: this process's threads meet on the id's
// mutex, other processes on the lock of the id's file under ".locks" (a lock of the open file
// description, so a second open in this process would meet it too). Both are given back when
// the object goes.
class PluginIdLock {
 public:
  // Waits for the install or uninstall of `id` that runs; without a found plug-ins folder only
  // the mutex is taken (nothing is installed there).
  static std::expected<PluginIdLock, std::string> acquire(const fs::path& plugins_dir,
                                                          const std::string& id) {
    PluginIdLock lock(std::unique_lock(id_mutex(plugins_dir, id)));
    if (!plugins_dir.is_absolute()) return lock;
    auto fd = open_lock_file(plugins_dir, id);
    if (!fd) return std::unexpected(refusal(id, fd.error()));
    if (int err = lock_whole_file(fd->get()); err != 0) {
      fd->reset();
      // Where the file system cannot lock, the id's mutex alone keeps this process's installs
      // apart.
      if (!file_locks_unsupported(err)) return std::unexpected(refusal(id, errno_text(err)));
      if (!g_file_lock_unsupported_logged.exchange(true))
        log_warn(kPluginTarget,
                 "[plugin] 文件系统不支持插件安装锁，仅在本进程内串行安装：" + errno_text(err));
      return lock;
    }
    lock.fd_ = std::move(*fd);
    return lock;
  }

  // The same without waiting: none while another install or uninstall of `id` holds either.
  static std::optional<PluginIdLock> try_acquire(const fs::path& plugins_dir,
                                                 const std::string& id) {
    std::unique_lock held(id_mutex(plugins_dir, id), std::try_to_lock);
    if (!held) return std::nullopt;
    PluginIdLock lock(std::move(held));
    auto fd = open_lock_file(plugins_dir, id);
    if (!fd) return std::nullopt;
    if (int err = try_lock_whole_file(fd->get()); err != 0) {
      fd->reset();
      if (!file_locks_unsupported(err)) return std::nullopt;
      return lock;
    }
    lock.fd_ = std::move(*fd);
    return lock;
  }

  PluginIdLock(PluginIdLock&& other) noexcept = default;
  PluginIdLock& operator=(PluginIdLock&&) = delete;
  // The file's lock goes before the mutex (the members go in reverse order).
  ~PluginIdLock() {
    if (fd_) (void)unlock_whole_file(fd_.get());
  }

 private:
  explicit PluginIdLock(std::unique_lock<std::mutex> held) : held_(std::move(held)) {}

  static std::string refusal(const std::string& id, const std::string& reason) {
    return plugin_failure_text(kPluginIo, fmt::format("获取插件 {} 的安装锁失败：{}", id, reason));
  }

  static std::expected<UniqueFd, std::string> open_lock_file(const fs::path& plugins_dir,
                                                             const std::string& id) {
    const fs::path dir = plugins_dir / kPluginLocksFolder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    // No symbolic link is followed to another file, and the file is never truncated.
    UniqueFd fd(open_fd((dir / (id + ".lock")), O_RDWR | O_CREAT | O_NOFOLLOW, {}, 0644));
    if (!fd) return std::unexpected(errno_text(errno));
    return fd;
  }

  std::unique_lock<std::mutex> held_;
  UniqueFd fd_;
};

// A number no other temporary folder of this process has had.
std::atomic<std::uint64_t> g_temp_serial{0};

std::string temp_name(std::string_view id, std::string_view kind) {
  return fmt::format(".{}.{}-{}-{}", id, kind, ::getpid(), ++g_temp_serial);
}

// `dir` joined with the first of the names `next` gives that nothing has there.
template <class F>
fs::path unused_path(const fs::path& dir, F next) {
  fs::path path = dir / next();
  for (int tries = 0; exists_no_follow(path) && tries < 1000; ++tries) path = dir / next();
  return path;
}

struct FoundLeftover {
  fs::path path;
  InstallLeftover leftover;
};

// The leftovers of the plug-ins folder, by id.
std::map<std::string, std::vector<FoundLeftover>> find_install_leftovers(
    const fs::path& plugins_dir) {
  std::map<std::string, std::vector<FoundLeftover>> found;
  std::error_code ec;
  for (fs::directory_iterator it(plugins_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (auto leftover = parse_install_leftover(path.filename().native()))
      found[leftover->id].push_back({path, std::move(*leftover)});
  }
  return found;
}

void remove_leftover(const fs::path& dir) {
  std::error_code removal;
  fs::remove_all(dir, removal);
  if (removal) {
    log_warn(kPluginTarget, fmt::format("[plugin] 清理遗留的安装临时目录 {} 失败：{}", dir.string(),
                                        removal.message()));
  }
}

// Puts right what earlier installs and uninstalls of `id` left, with the id's lock held: this
// process's leftovers are then no running install's, and another process's are taken once it
// is gone.
void settle_install_leftovers(const fs::path& plugins_dir, const std::string& id,
                              const std::vector<FoundLeftover>& found, const PluginFileOps& ops) {
  std::vector<fs::path> old_copies, stagings, removals, ours;
  for (const FoundLeftover& f : found) {
    const bool own = f.leftover.pid == ::getpid();
    if (!own && leftover_in_use(f.leftover, f.path)) continue;
    if (own) ours.push_back(f.path);
    switch (f.leftover.kind) {
      case LeftoverKind::staging:
        stagings.push_back(f.path);
        break;
      case LeftoverKind::old_copy:
        old_copies.push_back(f.path);
        break;
      case LeftoverKind::removal:
        removals.push_back(f.path);
        break;
    }
  }
  const fs::path target = plugins_dir / id;
  // An install stopped between its two renames: the old copy is the installation the registry
  // still describes (the newest, should there be several).
  if (!exists_no_follow(target) && !old_copies.empty()) {
    std::sort(old_copies.begin(), old_copies.end(), [](const fs::path& a, const fs::path& b) {
      return entry_changed_at(a) < entry_changed_at(b);
    });
    if (std::error_code back = ops.rename(old_copies.back(), target)) {
      log_warn(kPluginTarget,
               fmt::format("[plugin] 旧安装目录 {} 未能还原到 {}：{}", old_copies.back().string(),
                           target.string(), back.message()));
    } else {
      old_copies.pop_back();
    }
  }
  for (const fs::path& staging : stagings) {
    // Without an install folder the files of another process's staging folder are only its
    // new copy's; this process's own failed swap carried its data out of the install folder.
    const bool own = std::find(ours.begin(), ours.end(), staging) != ours.end();
    if (own || exists_no_follow(target)) rescue_leftover_data(ops, staging, target);
    remove_leftover(staging);
  }
  for (const fs::path& old_copy : old_copies) remove_leftover(old_copy);
  for (const fs::path& removal : removals) remove_leftover(removal);
}

// Settles the leftovers of every id whose lock can be had at once (`held`, when given, is
// the id whose lock the caller holds); an id being installed or removed meanwhile is skipped,
// and its install clears them.
void sweep_install_leftovers(const fs::path& plugins_dir, const PluginFileOps& ops,
                             const std::string* held) {
  for (const auto& [id, found] : find_install_leftovers(plugins_dir)) {
    if (held && id == *held) {
      settle_install_leftovers(plugins_dir, id, found, ops);
      continue;
    }
    if (auto lock = PluginIdLock::try_acquire(plugins_dir, id))
      settle_install_leftovers(plugins_dir, id, found, ops);
  }
}

}  // namespace

PluginFileOps default_plugin_file_ops() {
  return PluginFileOps{[](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  }};
}

std::string plugin_staging_name(std::string_view id) { return temp_name(id, "install-staging"); }

std::string plugin_old_copy_name(std::string_view id) { return temp_name(id, "install-old"); }

std::string plugin_removal_name(std::string_view id) { return temp_name(id, "uninstall"); }

void clear_plugin_install_leftovers(const fs::path& plugins_dir, const PluginFileOps& ops) {
  sweep_install_leftovers(plugins_dir, ops, nullptr);
}

std::optional<std::string> plugin_version_gate(std::string_view min_app_version,
                                               std::string_view app_version) {
  const auto minimum = parse_version_triple(min_app_version);
  const auto own = parse_version_triple(app_version.substr(0, app_version.find('-')));
  if (minimum && own && !(*own < *minimum)) return std::nullopt;
  return fmt::format("需要 App 版本 >= {}，当前版本 {}", min_app_version, app_version);
}

std::expected<std::vector<PluginSummary>, AppError> list_plugins(PluginState& state,
                                                                 const std::string& lib_path) {
  std::vector<InstalledPlugin> records;
  {
    auto held = lock_state(state.installed_plugins);
    if (!held) return std::unexpected(std::move(held.error()));
    for (const auto& [id, p] : **held) records.push_back(p);
  }
  std::vector<PluginSummary> items;
  items.reserve(records.size());
  for (const InstalledPlugin& p : records) {
    std::optional<std::string> broken =
        plugin_version_gate(p.manifest.min_app_version, build_version());
    if (!broken && p.enabled && p.manifest.backend) {
      if (auto ready = instantiate_plugin(state, p, lib_path); !ready)
        broken = std::move(ready.error());
    }
    items.push_back(build_plugin_summary(p, std::move(broken)));
  }
  return items;
}

std::expected<Manifest, AppError> preview_plugin_manifest(const std::string& source_dir) {
  auto manifest = read_manifest_file(fs::path(source_dir));
  if (!manifest) return std::unexpected(from_text(std::move(manifest.error())));
  return std::move(*manifest);
}

std::expected<PluginSummary, AppError> install_plugin(PluginState& state, const std::string& source,
                                                      const std::vector<std::string>& granted,
                                                      PluginSource origin,
                                                      const PluginFileOps& ops) {
  const fs::path source_dir(source);
  auto manifest = read_manifest_file(source_dir);
  if (!manifest) return std::unexpected(from_text(std::move(manifest.error())));
  for (const std::string& g : granted) {
    const auto& declared = manifest->permissions;
    if (std::find(declared.begin(), declared.end(), g) == declared.end()) {
      return std::unexpected(plugin_error(
          kPluginManifest,
          "前端传入的 authorized_permissions 里的 " + g + " 不在插件声明的 permissions 里"));
    }
  }
  // Without a found data folder the plug-ins folder is relative: nothing may be copied there.
  if (auto ok = check_plugins_dir_resolved(state.plugins_dir); !ok)
    return std::unexpected(from_text(std::move(ok.error())));

  const std::string& id = manifest->id;
  const fs::path target = state.plugins_dir / id;
  {
    std::error_code src_ec, dst_ec;
    const fs::path real_source = fs::canonical(source_dir, src_ec);
    if (!src_ec && exists_no_follow(target)) {
      const fs::path real_target = fs::canonical(target, dst_ec);
      if (!dst_ec && lies_under(real_source, real_target)) {
        return std::unexpected(
            plugin_error(kPluginManifest, "安装源目录不能是已安装目录本身或其子目录"));
      }
    }
    // A source that holds the plug-ins folder (a home folder with a manifest.json, say) would
    // copy the staging folder into itself until the disk is full. The plug-ins folder may not
    // exist yet: its existing part is resolved and the rest taken as written.
    std::error_code plugins_ec;
    const fs::path real_plugins = fs::weakly_canonical(state.plugins_dir, plugins_ec);
    if (!src_ec && !plugins_ec && lies_under(real_plugins, real_source)) {
      return std::unexpected(plugin_error(
          kPluginManifest, "安装源目录不能是插件目录本身或包含插件目录的上级目录：" + source));
    }
  }

  // Another install or uninstall of this id, in this process or another, runs to its end
  // first: its data files are in its staging folder until its swap, where this one would not
  // find them, and its folders are its own.
  auto lock = PluginIdLock::acquire(state.plugins_dir, id);
  if (!lock) return std::unexpected(from_text(std::move(lock.error())));
  sweep_install_leftovers(state.plugins_dir, ops, &id);
  const fs::path staging = unused_path(state.plugins_dir, [&] { return plugin_staging_name(id); });
  // The links are refused while the tree is walked; a link swapped into the source between the
  // check of an entry and its copy is not caught (the copy follows it).
  if (auto copied = copy_plugin_tree(source_dir, staging); !copied) {
    remove_tree_or_warn(staging, "[plugin] 安装失败后清理临时目录");
    return std::unexpected(plugin_error(kPluginIo, "复制插件目录失败：" + copied.error()));
  }

  std::vector<std::string> moved;
  for (std::string_view name : kPluginDataFiles) {
    const fs::path kept = target / name;
    if (!exists_no_follow(kept)) continue;
    if (std::error_code ec = ops.rename(kept, staging / name)) {
      move_data_back(ops, staging, target, moved);
      remove_tree_or_warn(staging, "[plugin] 数据文件迁移失败后清理临时目录");
      return std::unexpected(plugin_error(
          kPluginIo, fmt::format("迁移插件数据文件 {} 失败，已中止安装（旧安装未受影响）：{}", name,
                                 ec.message())));
    }
    moved.emplace_back(name);
  }

  // The old copy is set aside rather than removed first, so a failed swap can put it back.
  const fs::path aside = unused_path(state.plugins_dir, [&] { return plugin_old_copy_name(id); });
  const auto swap_failed = [&](const std::error_code& ec) {
    move_data_back(ops, staging, target, moved);
    return std::unexpected(plugin_error(
        kPluginIo, fmt::format("安装目录交换失败（新版本已拷贝在临时目录 {}，请手动清理）：{}",
                               staging.string(), ec.message())));
  };
  const bool had_old = exists_no_follow(target);
  if (had_old) {
    if (std::error_code ec = ops.rename(target, aside)) return swap_failed(ec);
  }
  if (std::error_code ec = ops.rename(staging, target)) {
    if (had_old) {
      if (std::error_code back = ops.rename(aside, target)) {
        log_warn(kPluginTarget, fmt::format("[plugin] 旧安装目录 {} 未能还原到 {}：{}",
                                            aside.string(), target.string(), back.message()));
      }
    }
    return swap_failed(ec);
  }
  if (had_old) remove_tree_or_warn(aside, "[plugin] 安装完成后清理旧安装目录");

  std::optional<std::string> broken;
  if (manifest->backend) broken = check_backend_wasm(target, manifest->backend->wasm);
  InstalledPlugin record;
  record.manifest = std::move(*manifest);
  record.authorized_permissions = granted;
  record.install_dir = target;
  record.enabled = true;
  record.source = origin;
  PluginSummary summary = build_plugin_summary(record, std::move(broken));

  auto held = lock_state(state.installed_plugins);
  if (!held) return std::unexpected(std::move(held.error()));
  InstalledPlugins& map = **held;
  insert_plugin_record(map, std::move(record));
  evict_plugin_caches(state, summary.id);
  if (auto saved = save_plugin_registry(map, state.plugins_dir); !saved)
    return std::unexpected(from_text(std::move(saved.error())));
  return summary;
}

std::expected<void, AppError> set_plugin_enabled(PluginState& state, const std::string& id,
                                                 bool enabled) {
  auto held = lock_state(state.installed_plugins);
  if (!held) return std::unexpected(std::move(held.error()));
  InstalledPlugins& map = **held;
  auto it = map.find(id);
  if (it == map.end())
    return std::unexpected(plugin_error(kPluginNotFound, "插件 " + id + " 未安装"));
  InstalledPlugin changed = it->second;
  changed.enabled = enabled;
  insert_plugin_record(map, std::move(changed));
  // A ready instance or a stored failure of the old state must not outlive the switch.
  evict_plugin_caches(state, id);
  if (auto saved = save_plugin_registry(map, state.plugins_dir); !saved)
    return std::unexpected(from_text(std::move(saved.error())));
  return {};
}

std::expected<void, AppError> uninstall_plugin(PluginState& state, const std::string& id) {
  const auto warn = [&](const fs::path& dir, const std::error_code& ec) {
    log_warn(kPluginTarget,
             fmt::format("[plugin] 卸载 {} 时删除安装目录 {} 失败（registry 记录仍会移除）：{}", id,
                         dir.string(), ec.message()));
  };
  // A large folder takes seconds to remove: it is moved aside under the lock and removed after
  // it, so that switching another plug-in on or off does not wait for it. A kill meanwhile
  // leaves the folder aside, which the next start clears.
  // After any install of the id that runs, and removed before the next one starts.
  auto lock = PluginIdLock::acquire(state.plugins_dir, id);
  if (!lock) return std::unexpected(from_text(std::move(lock.error())));
  fs::path aside;
  std::expected<void, AppError> result;
  {
    auto held = lock_state(state.installed_plugins);
    if (!held) return std::unexpected(std::move(held.error()));
    InstalledPlugins& map = **held;
    if (auto it = map.find(id); it != map.end()) {
      const fs::path& install_dir = it->second.install_dir;
      if (exists_no_follow(install_dir)) {
        aside = unused_path(state.plugins_dir, [&] { return plugin_removal_name(id); });
        std::error_code moved;
        fs::rename(install_dir, aside, moved);
        if (moved) {
          aside.clear();
          std::error_code ec;
          fs::remove_all(install_dir, ec);
          if (ec) warn(install_dir, ec);
        }
      }
      map.erase(it);
    }
    evict_plugin_caches(state, id);
    if (auto saved = save_plugin_registry(map, state.plugins_dir); !saved)
      result = std::unexpected(from_text(std::move(saved.error())));
  }
  if (!aside.empty()) {
    std::error_code ec;
    fs::remove_all(aside, ec);
    if (ec) warn(aside, ec);
  }
  return result;
}

}  // namespace kovrin::app
