#include "app/db/database_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/db/locking_vfs.hpp"
#include "base/folder_listing.hpp"
#include "base/os.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

using Kind = GuardedOpenError::Kind;

GuardedOpenError system_failure(int err) { return {Kind::System, err, errno_text(err)}; }

// A database's file directly in the library's ".index", found by its identity: a hard link or
// another path of it is refused as well.
bool is_library_database(const struct stat& st, const fs::path& library) {
  const fs::path index = library / ".index";
  auto names = list_folder_names(index);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!is_database_file_name(name)) continue;
    struct stat db {};
    if (::stat((index / name).c_str(), &db) == 0 && db.st_dev == st.st_dev &&
        db.st_ino == st.st_ino)
      return true;
  }
  return false;
}

// The descriptor of a path only (O_PATH): it names the file without opening it, and its close
// drops no record lock of the process on the file.
std::expected<UniqueFd, GuardedOpenError> open_as_path(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW)));
  if (!fd) return std::unexpected(system_failure(errno));
  return fd;
}

// A new file at `path`, made by this call: none there before, and no link followed.
std::expected<UniqueFd, GuardedOpenError> create_new(const fs::path& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(system_failure(errno));
  return fd;
}

}  // namespace

bool is_database_file_name(std::string_view name) noexcept {
  for (std::string_view journal : {"-wal", "-shm", "-journal"}) {
    if (name.ends_with(journal)) {
      name.remove_suffix(journal.size());
      break;
    }
  }
  return name.ends_with(".db") || name.ends_with(".sqlite") || name.ends_with(".sqlite3");
}

bool is_database_file(const struct stat& st, std::span<const fs::path> libraries) {
  if (is_open_database_file(static_cast<std::uint64_t>(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino)))
    return true;
  return std::ranges::any_of(libraries,
                             [&](const fs::path& lib) { return is_library_database(st, lib); });
}

std::expected<UniqueFd, GuardedOpenError> open_unless_database(const fs::path& path, int flags,
                                                               std::span<const fs::path> libraries,
                                                               mode_t mode) {
  const int access = flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  // Another writer may make or remove the file between the two opens of a creating call; a
  // few turns settle it.
  for (int turn = 0; turn < 4; ++turn) {
    auto named = open_as_path(path, flags);
    if (!named) {
      if (named.error().err == ENOENT && (flags & O_CREAT) != 0) {
        auto made = create_new(path, access, mode);
        if (made || made.error().err != EEXIST) return made;
        continue;
      }
      return std::unexpected(std::move(named.error()));
    }
    struct stat st {};
    if (::fstat(named->get(), &st) != 0) return std::unexpected(system_failure(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(system_failure(ELOOP));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(
          GuardedOpenError{Kind::NotRegular, 0, fmt::format("不是普通文件：{}", path_text(path))});
    if (is_database_file(st, libraries))
      return std::unexpected(GuardedOpenError{
          Kind::Database, 0,
          fmt::format("拒绝打开 {}：它是数据库文件或数据库的日志文件", path_text(path))});
    // The file judged, opened again through its own descriptor: a path swapped meanwhile
    // cannot put another file in its place.
    const std::string self = fmt::format("/proc/self/fd/{}", named->get());
    UniqueFd opened(::open(self.c_str(), access | O_CLOEXEC | O_NOCTTY));
    if (!opened) return std::unexpected(system_failure(errno));
    return opened;
  }
  return std::unexpected(system_failure(EEXIST));
}

std::expected<std::string, GuardedOpenError> read_file_unless_database(
    const fs::path& path, std::span<const fs::path> libraries, std::size_t max_bytes) {
  auto fd = open_unless_database(path, O_RDONLY, libraries);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
    const ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kovrin::app
