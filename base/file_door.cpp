/*
 * Opens files in two steps: an O_PATH descriptor pins what a path names, fstat and the database
 * tests judge it, and the real open goes through that descriptor. The plain and folder-relative
 * calls share judge_and_open, which hands new files to create_new and existing ones to reopen;
 * folders and special system files take shorter routes without the database tests. Refusals travel
 * as FileOpenError, which code() turns into an error code and open_fd into errno. The only mutable
 * shared state is the pointer to the database layer's test.
 */
#include "base/file_door.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/folder_listing.hpp"
#include "base/os.hpp"

namespace kovrin {
namespace fs = std::filesystem;

namespace {

using Kind = FileOpenError::Kind;

// Null until set_open_database_test is called. The release store there pairs with the acquire load
// in is_database_file, so whatever the installer prepared beforehand is visible to the test.
std::atomic<OpenDatabaseTest> g_open_database_test{nullptr};

class RefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kovrin.file_refusal"; }
  std::string message(int code) const override {
    switch (code) {
      case kRefusedNotRegular:
        return "不是普通文件";
      case kRefusedDatabase:
        return "是数据库文件或数据库的日志文件，拒绝打开";
      case kRefusedLink:
        return "是符号链接，拒绝打开";
      default:
        return "拒绝打开";
    }
  }
  bool equivalent(int code, const std::error_condition& condition) const noexcept override {
    // Comparing an error_code with an error_condition consults this hook, so a refused link
    // matches the condition for ELOOP; the other codes match only their own default condition.
    if (code == kRefusedLink) return condition == std::errc::too_many_symbolic_link_levels;
    return default_error_condition(code) == condition;
  }
};

FileOpenError system_failure(int err) { return {Kind::system, err, errno_text(err)}; }

FileOpenError link_refusal(const fs::path& path) {
  // ELOOP is the value that code() maps to kRefusedLink, so the two must stay in step.
  return {Kind::system, ELOOP, fmt::format("拒绝打开 {}：它是符号链接", path_text(path))};
}

// The path of a descriptor's file as the system resolved it (links followed).
fs::path resolved_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return ec ? fs::path() : p;
}

// A database's file directly in `index`, found by identity: a hard link or another path of
// it is refused as well.
bool is_database_in(const struct stat& st, const fs::path& index) {
  auto names = list_folder_names(index);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!is_database_file_name(name)) continue;
    struct stat db {};
    // Inode numbers are unique only within one device, so both must match. stat follows links, so
    // a database name that is itself a link is compared by its target.
    if (::stat((index / name).c_str(), &db) == 0 && db.st_dev == st.st_dev &&
        db.st_ino == st.st_ino)
      return true;
  }
  return false;
}

// Drops O_CREAT, O_EXCL and O_NOFOLLOW: create_new adds its own, and reopen has to follow
// /proc/self/fd/N, which is itself a link. From O_RDWR | O_CREAT | O_TRUNC, O_RDWR | O_TRUNC
// remains.
int access_flags(int flags) { return flags & (O_ACCMODE | O_APPEND | O_TRUNC | O_NONBLOCK); }

// Creates `name` in `dir` as a new file: nothing there before, and no link followed.
std::expected<UniqueFd, FileOpenError> create_new(int dir, const fs::path& name, int flags,
                                                  mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(),
                       access_flags(flags) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                       mode));
  if (!fd) return std::unexpected(system_failure(errno));
  return fd;
}

// Opens through the judged O_PATH descriptor itself: /proc/self/fd/N names that file, whatever
// the path names by now.
std::expected<UniqueFd, FileOpenError> reopen(const UniqueFd& named, int flags) {
  const std::string self = fmt::format("/proc/self/fd/{}", named.get());
  UniqueFd opened(::open(self.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (!opened) return std::unexpected(system_failure(errno));
  return opened;
}

std::expected<UniqueFd, FileOpenError> judge_and_open(int dir, const fs::path& path, int flags,
                                                      const OpenRules& rules, mode_t mode) {
  const bool follow = rules.links == Links::follow && (flags & O_NOFOLLOW) == 0;
  const bool create = (flags & O_CREAT) != 0;
  // With O_EXCL the file must be new, so there is nothing to judge; a name already taken fails
  // with EEXIST.
  if (create && (flags & O_EXCL) != 0) return create_new(dir, path, flags, mode);
  // Another writer may make or remove the file between the two opens of a creating call; a
  // few turns settle it.
  for (int turn = 0; turn < 4; ++turn) {
    // O_PATH does not open the file for I/O, so a pipe cannot block here. With O_NOFOLLOW it
    // yields a link itself, which the S_ISLNK test below refuses.
    UniqueFd named(::openat(dir, path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!named) {
      const int err = errno;
      if (err == ENOENT && create) {
        auto made = create_new(dir, path, flags, mode);
        // EEXIST means the name was taken after all, so the next turn judges what is there. A
        // dangling link under Links::follow repeats the same pair, ENOENT through the link and
        // EEXIST on it, until the turns run out and the call fails with EEXIST.
        if (made || made.error().err != EEXIST) return made;
        continue;
      }
      return std::unexpected(system_failure(err));
    }
    struct stat st {};
    if (::fstat(named.get(), &st) != 0) return std::unexpected(system_failure(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(link_refusal(path));
    if (S_ISDIR(st.st_mode))
      return std::unexpected(
          FileOpenError{Kind::not_regular, EISDIR, fmt::format("是文件夹：{}", path_text(path))});
    if (!S_ISREG(st.st_mode))
      return std::unexpected(
          FileOpenError{Kind::not_regular, 0, fmt::format("不是普通文件：{}", path_text(path))});
    // The resolved path is tested, not the caller's: a followed link a.png to .index/lib.db is
    // judged as lib.db inside .index.
    if (is_database_file(st, resolved_path(named.get()), rules.libraries))
      return std::unexpected(FileOpenError{
          Kind::database, 0,
          fmt::format("拒绝打开 {}：它是数据库文件或数据库的日志文件", path_text(path))});
    // O_TRUNC takes effect only here, after the checks, so a refused file keeps its contents.
    return reopen(named, access_flags(flags));
  }
  return std::unexpected(system_failure(EEXIST));
}

// Needs no O_PATH step: O_DIRECTORY makes the open fail on anything but a folder, so no file's
// record locks are involved.
std::expected<UniqueFd, FileOpenError> folder_at(int dir, const fs::path& path, Links links) {
  const int nofollow = links == Links::follow ? 0 : O_NOFOLLOW;
  UniqueFd fd(::openat(dir, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
  if (!fd) return std::unexpected(system_failure(errno));
  return fd;
}

}  // namespace

std::error_code FileOpenError::code() const {
  switch (kind) {
    case Kind::system:
      // A link refused (O_PATH | O_NOFOLLOW opens a link itself, so a loop of links is the
      // only other way to ELOOP here).
      if (err == ELOOP) return {kRefusedLink, file_refusal_category()};
      return {err, std::generic_category()};
    case Kind::not_regular:
      // A folder keeps the system's EISDIR, so comparisons with std::errc::is_a_directory hold; a
      // pipe, socket or device has err 0 and gets the door's own code.
      if (err == EISDIR) return {EISDIR, std::generic_category()};
      return {kRefusedNotRegular, file_refusal_category()};
    case Kind::database:
      return {kRefusedDatabase, file_refusal_category()};
  }
  return {EIO, std::generic_category()};
}

const std::error_category& file_refusal_category() noexcept {
  // Categories compare by address, so the same static instance must serve each call for
  // is_database_refusal to recognise it.
  static const RefusalCategory category;
  return category;
}

bool is_database_refusal(const std::error_code& ec) noexcept {
  return ec.category() == file_refusal_category() && ec.value() == kRefusedDatabase;
}

// At most one journal suffix is removed: lib.db-wal becomes lib.db and matches, while
// lib.db-wal-shm becomes lib.db-wal and does not.
bool is_database_file_name(std::string_view name) noexcept {
  for (std::string_view journal : {"-wal", "-shm", "-journal"}) {
    if (name.ends_with(journal)) {
      name.remove_suffix(journal.size());
      break;
    }
  }
  return name.ends_with(".db") || name.ends_with(".sqlite") || name.ends_with(".sqlite3");
}

// One match of three is enough: the installed test by device and inode, the resolved name inside
// .index, then identity against each given library. The last comes last because it lists a folder
// and stats each database name in it.
bool is_database_file(const struct stat& st, const fs::path& path,
                      std::span<const fs::path> libraries) {
  if (OpenDatabaseTest test = g_open_database_test.load(std::memory_order_acquire);
      test != nullptr &&
      test(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)))
    return true;
  // A database of a library whose index this process does not hold: its name in ".index".
  if (path.parent_path().filename() == ".index" && is_database_file_name(path.filename().native()))
    return true;
  return std::ranges::any_of(
      libraries, [&](const fs::path& lib) { return is_database_in(st, lib / ".index"); });
}

void set_open_database_test(OpenDatabaseTest test) noexcept {
  g_open_database_test.store(test, std::memory_order_release);
}

std::expected<UniqueFd, FileOpenError> open_file(const fs::path& path, int flags,
                                                 const OpenRules& rules, mode_t mode) {
  return judge_and_open(AT_FDCWD, path, flags, rules, mode);
}

UniqueFd open_fd(const fs::path& path, int flags, const OpenRules& rules, mode_t mode) {
  auto fd = judge_and_open(AT_FDCWD, path, flags, rules, mode);
  if (fd) return std::move(*fd);
  switch (fd.error().kind) {
    case Kind::system:
      errno = fd.error().err;
      break;
    case Kind::not_regular:
      // err is 0 for a pipe, socket or device; EINVAL replaces it so that errno names a failure.
      errno = fd.error().err != 0 ? fd.error().err : EINVAL;
      break;
    case Kind::database:
      errno = EPERM;
      break;
  }
  return UniqueFd();
}

std::expected<UniqueFd, FileOpenError> open_file_at(int dir, const fs::path& name, int flags,
                                                    const OpenRules& rules, mode_t mode) {
  return judge_and_open(dir, name, flags, rules, mode);
}

std::expected<UniqueFd, FileOpenError> open_folder(const fs::path& path, Links links) {
  return folder_at(AT_FDCWD, path, links);
}

std::expected<UniqueFd, FileOpenError> open_folder_at(int dir, const fs::path& name, Links links) {
  return folder_at(dir, name, links);
}

std::expected<UniqueFd, FileOpenError> open_system_file(std::string_view path, int flags) {
  const bool system =
      path == "/dev/null" || path.starts_with("/proc/") || path.starts_with("/sys/");
  if (!system) return std::unexpected(system_failure(EINVAL));
  // The view need not end in a NUL, so it is copied for the C call. access_flags drops O_CREAT, so
  // this open creates nothing.
  UniqueFd fd(::open(std::string(path).c_str(), access_flags(flags) | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(system_failure(errno));
  return fd;
}

std::expected<std::string, FileOpenError> read_file(const fs::path& path, const OpenRules& rules,
                                                    std::size_t max_bytes) {
  auto fd = open_file(path, O_RDONLY, rules);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = read_descriptor(fd->get(), max_bytes);
  // A read that fails after a good open becomes Kind::system with its errno kept, so callers
  // handle one error type.
  if (!bytes) return std::unexpected(system_failure(bytes.error().value()));
  return std::move(*bytes);
}

std::expected<std::string, std::error_code> read_descriptor(int fd, std::size_t max_bytes) {
  std::string out;
  struct stat st {};
  // If fstat fails, st stays zeroed and neither type test matches; the read below then reports the
  // descriptor's error.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(std::error_code(EISDIR, std::generic_category()));
  // The size is only a hint for the allocation; the loop below reads to the end or the limit,
  // whatever the file reports.
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[65536];
  while (out.size() < max_bytes) {
    // Never asks for more than the limit leaves: with max_bytes 100000, a full first read of 65536
    // is followed by a request for 34464. Reaching the limit is a success, and the rest stays
    // unread.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::error_code> read_system_file(std::string_view path,
                                                             std::size_t max_bytes) {
  auto fd = open_system_file(path, O_RDONLY);
  // code() reduces the refusal to an error code, so a path that is not accepted arrives here as
  // EINVAL in the generic category.
  if (!fd) return std::unexpected(fd.error().code());
  return read_descriptor(fd->get(), max_bytes);
}

}  // namespace kovrin
