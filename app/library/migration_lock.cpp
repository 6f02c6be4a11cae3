#include "app/library/migration_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/clock.hpp"
#include "base/file_door.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingInfix = ".migrating-";
constexpr std::string_view kBackupInfix = ".v0.1-backup-";
constexpr std::string_view kLogTarget = "kovrin_local_lib::library_migrate";
constexpr std::string_view kMigrateFailed = "E-LIB-MIGRATE-FAILED";

struct LockRegistry {
  std::mutex mu;
  std::set<fs::path> paths;
};

LockRegistry& registry() {
  static LockRegistry r;
  return r;
}

void registry_remove(const fs::path& p) {
  LockRegistry& r = registry();
  std::lock_guard lock(r.mu);
  r.paths.erase(p);
}

// errno values with which a file system says it cannot lock files at all, as opposed to a
// lock held elsewhere.
bool lock_unsupported(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == ENOLCK || err == EINVAL;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  // A path we cannot even look at is treated as present: recovery must never rename over it.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return st.type() != fs::file_type::not_found;
}

bool parse_u64(std::string_view s, std::uint64_t& out) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::expected<fs::path, LibraryError> sibling(const fs::path& library, std::string_view infix,
                                              std::string_view suffix) {
  auto split = split_library_path(library);
  if (!split) return std::unexpected(split.error());
  return split->parent / (split->name + std::string(infix) + std::string(suffix));
}

AppError lock_failure(const fs::path& lock_path, int err) {
  return known_code_error(
      kMigrateFailed, "获取迁移锁 " + path_text(lock_path) + " 失败：" + kovrin::errno_text(err));
}

}  // namespace

std::expected<LibraryPathSplit, LibraryError> split_library_path(const fs::path& library) {
  std::string s = library.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::unexpected("库路径没有父目录");
  fs::path p(s);
  std::string name = p.filename().native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return std::unexpected("库路径文件名非法 UTF-8");
  }
  fs::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  return LibraryPathSplit{std::move(parent), std::move(name)};
}

std::expected<fs::path, LibraryError> migration_staging_dir(const fs::path& library,
                                                            std::string_view suffix) {
  return sibling(library, kStagingInfix, suffix);
}

std::expected<fs::path, LibraryError> migration_backup_dir(const fs::path& library,
                                                           std::string_view suffix) {
  return sibling(library, kBackupInfix, suffix);
}

std::expected<fs::path, LibraryError> migrated_library_path(const fs::path& library) {
  auto split = split_library_path(library);
  if (!split) return std::unexpected(split.error());
  if (ends_with(split->name, ".library")) return library;
  return split->parent / (split->name + ".library");
}

std::string new_migration_suffix() {
  return std::to_string(clock_now_unix_seconds()) + "-" + kovrin::new_uuid_v4();
}

bool is_migration_suffix(std::string_view text) noexcept {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  std::uint64_t n = 0;
  return parse_u64(text.substr(0, dash), n) && kovrin::is_uuid_text(text.substr(dash + 1));
}

std::uint64_t migration_suffix_number(std::string_view suffix) noexcept {
  std::uint64_t n = 0;
  if (!parse_u64(suffix.substr(0, suffix.find('-')), n)) return 0;
  return n;
}

std::optional<MigrationSiblings> list_migration_siblings(const fs::path& library) {
  auto split = split_library_path(library);
  if (!split) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(split->parent, ec);
  if (ec) return std::nullopt;
  const std::string backup_prefix = split->name + std::string(kBackupInfix);
  const std::string staging_prefix = split->name + std::string(kStagingInfix);
  MigrationSiblings out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = kovrin::lossy_utf8(it->path().filename().native());
    std::string_view v(name);
    if (v.starts_with(backup_prefix) && is_migration_suffix(v.substr(backup_prefix.size()))) {
      out.backups.push_back({name.substr(backup_prefix.size()), it->path()});
    } else if (v.starts_with(staging_prefix) &&
               is_migration_suffix(v.substr(staging_prefix.size()))) {
      out.stagings.push_back({name.substr(staging_prefix.size()), it->path()});
    }
  }
  return out;
}

MigrationLock::MigrationLock(fs::path lock_path, UniqueFd fd) noexcept
    : lock_path_(std::move(lock_path)), fd_(std::move(fd)), active_(true) {}

MigrationLock::MigrationLock(MigrationLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)),
      fd_(std::move(other.fd_)),
      active_(std::exchange(other.active_, false)) {}

MigrationLock& MigrationLock::operator=(MigrationLock&& other) noexcept {
  if (this != &other) {
    release_migration_lock(*this);
    lock_path_ = std::move(other.lock_path_);
    fd_ = std::move(other.fd_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

MigrationLock::~MigrationLock() { release_migration_lock(*this); }

void release_migration_lock(MigrationLock& lock) noexcept {
  if (!lock.active_) return;
  lock.active_ = false;
  // The registry entry goes first, so a thread of this process that sees the path free also
  // finds the file lock free a moment later rather than being refused by a stale lock.
  try {
    registry_remove(lock.lock_path_);
  } catch (...) {
  }
  if (lock.fd_) {
    ::flock(lock.fd_.get(), LOCK_UN);
    lock.fd_.reset();
  }
}

std::expected<std::optional<MigrationLock>, AppError> acquire_migration_lock(
    const fs::path& library) {
  auto split = split_library_path(library);
  if (!split)
    return std::unexpected(known_code_error(kMigrateFailed, std::move(split.error().message)));
  fs::path lock_path = split->parent / ("." + split->name + ".migrate.lock");
  {
    LockRegistry& r = registry();
    std::lock_guard lock(r.mu);
    if (!r.paths.insert(lock_path).second) return std::optional<MigrationLock>();
  }
  UniqueFd fd(open_fd(lock_path, O_RDWR | O_CREAT, {}, 0644));
  if (!fd) {
    int err = errno;
    registry_remove(lock_path);
    return std::unexpected(lock_failure(lock_path, err));
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0)
    return std::optional<MigrationLock>(MigrationLock(std::move(lock_path), std::move(fd)));
  int err = errno;
  fd.reset();
  if (err == EWOULDBLOCK) {
    registry_remove(lock_path);
    return std::optional<MigrationLock>();
  }
  if (lock_unsupported(err)) {
    log_warn(kLogTarget, "文件系统不支持迁移锁，降级为仅进程内互斥，跨进程并发迁移不再互斥：" +
                             kovrin::errno_text(err));
    return std::optional<MigrationLock>(MigrationLock(std::move(lock_path), UniqueFd()));
  }
  registry_remove(lock_path);
  return std::unexpected(lock_failure(lock_path, err));
}

std::optional<fs::path> find_interrupted_migration(const fs::path& library,
                                                   const LibraryFileOps& ops) {
  if (exists_no_follow(library)) return std::nullopt;
  auto target = migrated_library_path(library);
  if (!target || exists_no_follow(*target)) return std::nullopt;
  auto siblings = list_migration_siblings(library);
  if (!siblings) return std::nullopt;
  const MigrationSibling* best = nullptr;
  std::uint64_t best_number = 0;
  for (const MigrationSibling& backup : siblings->backups) {
    bool paired = false;
    for (const MigrationSibling& staging : siblings->stagings) {
      if (staging.suffix == backup.suffix) {
        paired = true;
        break;
      }
    }
    if (!paired) continue;
    auto meta = ops.read_library(backup.path);
    if (!meta || meta->schema != "0.1") continue;
    std::uint64_t n = migration_suffix_number(backup.suffix);
    if (best == nullptr || n >= best_number) {
      best = &backup;
      best_number = n;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->path;
}

std::expected<bool, AppError> recover_interrupted_migration(const fs::path& library,
                                                            const LibraryFileOps& ops) {
  std::optional<fs::path> backup = find_interrupted_migration(library, ops);
  if (!backup) return false;
  std::error_code ec;
  fs::rename(*backup, library, ec);
  if (ec) {
    return std::unexpected(known_code_error(
        "E-LIB-MIGRATE-ROLLBACK-FAILED",
        "检测到上次迁移中断，但把备份 " + path_text(*backup) + " 恢复为原库失败：" + ec.message()));
  }
  remove_migration_leftovers(library);
  return true;
}

void remove_migration_leftovers(const fs::path& library) {
  auto siblings = list_migration_siblings(library);
  if (!siblings) return;
  for (const MigrationSibling& staging : siblings->stagings) {
    std::error_code ec;
    fs::remove_all(staging.path, ec);
  }
}

std::expected<void, AppError> resume_interrupted_migration(const fs::path& library,
                                                           const LibraryFileOps& ops) {
  if (!find_interrupted_migration(library, ops)) return {};
  auto lock = acquire_migration_lock(library);
  if (!lock) return std::unexpected(lock.error());
  if (!lock->has_value()) return {};
  auto recovered = recover_interrupted_migration(library, ops);
  release_migration_lock(**lock);
  if (!recovered) return std::unexpected(recovered.error());
  return {};
}

}  // namespace kovrin::app
