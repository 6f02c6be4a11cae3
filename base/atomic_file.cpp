/*
 * Puts new file contents in place by a rename, so that the final name does not show a half-written
 * file. The replacing writers follow one path: sweep old leftovers, create a temporary file beside
 * the target, write, flush and close it, rename it, then flush the folder. The flush has to come
 * before the rename, or a crash could leave the new name on missing bytes.
 * write_unflushed_temp_beside stops after the write and leaves flush_and_close and the rename to
 * its caller, while write_file_synced writes straight to the final path. The name counter and the
 * set of swept folders are shared by all threads.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/file_door.hpp"
#include "base/leftovers.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace kovrin {
namespace fs = std::filesystem;
namespace {

// Shared by all threads, so two writers of one target in the same process get different temporary
// names; the process id in the name separates processes.
std::atomic<std::uint64_t> g_temp_counter{0};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Cuts the last extension: "archive.tar.gz" gives "archive.tar". A dot at position 0 starts a
// hidden name and not an extension, so ".gitignore" stays whole. Names that are missing or not
// valid UTF-8 fall back to "kv".
std::string temp_stem(const fs::path& target) {
  if (!target.has_filename()) return "kv";
  std::string name = target.filename().string();
  // "." and ".." name folders, not files.
  if (name == "." || name == ".." || !is_valid_utf8(name)) return "kv";
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Turns the returned error number of the two-argument write_all into errno, because last_error and
// the default argument of fail_and_unlink read it from there.
bool write_all(int fd, const char* data, std::size_t n) {
  // A write that makes no progress means the disk is full.
  if (int err = kovrin::write_all(fd, std::string_view(data, n)); err != 0) {
    errno = err;
    return false;
  }
  return true;
}

// A writer killed between writing its temporary file and the rename leaves the file behind.
// The first rewrite in a folder (once per process) removes such files whose process is gone.
void sweep_stale_temps(const fs::path& target) {
  static std::mutex mu;
  static std::unordered_set<std::string> swept;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  {
    std::lock_guard lock(mu);
    // The folder is marked before it is scanned and the lock is released at once, so other writers
    // do not wait for the scan. The key is the path as spelled: "a" and "./a" are swept
    // separately. A scan that fails is not repeated.
    if (!swept.insert(dir.native()).second) return;
  }
  std::error_code ec;
  // Sweeping is best effort: an error ends the loop quietly and the caller's write goes on.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = temp_name_owner(it->path().filename().native());
    if (!owner) continue;
    std::error_code st_ec;
    // is_regular_file follows links, so the second check is needed to leave a link to a regular
    // file alone.
    if (!it->is_regular_file(st_ec) || it->is_symlink(st_ec)) continue;
    const auto written = modified_at(it->path());
    // The process id and the file's modification time are judged together; a file whose time
    // cannot be read stays.
    if (written && writer_is_gone(*owner, *written)) ::unlink(it->path().c_str());
  }
}

// Errors are dropped here because the rename has already happened and the target is already the
// new file.
void fsync_parent(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (auto fd = open_folder(dir)) ::fsync(fd->get());
}

// A new file at `p`; errno tells why there is none.
UniqueFd create_new(const fs::path& p, mode_t mode) {
  // O_EXCL makes the call fail when anything, even a dangling link, has the name, so a success
  // means that this call made the file.
  return open_fd(p, O_WRONLY | O_CREAT | O_EXCL, {}, mode);
}

// Closes and removes the temporary file and returns the error of the failing step (`err`, by
// default the errno it left).
std::error_code fail_and_unlink(UniqueFd& fd, const fs::path& tmp, int err = errno) {
  // The default for err is evaluated at the call, before the close and the unlink below can
  // overwrite errno.
  fd.reset();
  ::unlink(tmp.c_str());
  return std::error_code(err, std::generic_category());
}

}  // namespace

fs::path temp_path_beside(const fs::path& target) {
  std::uint64_t n = g_temp_counter.fetch_add(1);
  std::string name =
      "." + temp_stem(target) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(name) : dir / name;
}

std::expected<fs::path, std::error_code> write_temp_beside(const fs::path& target,
                                                           std::string_view bytes, mode_t mode) {
  sweep_stale_temps(target);
  fs::path tmp = temp_path_beside(target);
  UniqueFd fd = create_new(tmp, mode);
  // A failed create-new made nothing; the path, if it exists, is not ours to delete.
  if (!fd) return std::unexpected(last_error());
  // bytes.size() may be 0: the file is then created empty and still flushed.
  if (!write_all(fd.get(), bytes.data(), bytes.size()) || ::fsync(fd.get()) != 0)
    return std::unexpected(fail_and_unlink(fd, tmp));
  // close gives its error as a return value, so it is passed on explicitly and not taken from
  // errno.
  if (const int err = fd.close(); err != 0) return std::unexpected(fail_and_unlink(fd, tmp, err));
  return tmp;
}

std::expected<void, std::error_code> replace_file(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  fsync_parent(target);
  return {};
}

std::expected<void, std::error_code> fsync_folder(const fs::path& folder) {
  auto fd = open_folder(folder);
  if (!fd) return std::unexpected(fd.error().code());
  if (::fsync(fd->get()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::expected<UnflushedTemp, std::error_code> write_unflushed_temp_beside(const fs::path& target,
                                                                          std::string_view bytes,
                                                                          bool fresh_folder) {
  if (!fresh_folder) sweep_stale_temps(target);
  UnflushedTemp temp{temp_path_beside(target)};
  // A failure from here on removes the file; on success the open descriptor moves to the caller
  // inside the returned struct.
  temp.fd = create_new(temp.path, 0644);
  if (!temp.fd) return std::unexpected(last_error());
  if (!write_all(temp.fd.get(), bytes.data(), bytes.size()))
    return std::unexpected(fail_and_unlink(temp.fd, temp.path));
  // The writeback starts now, so that the flush later mostly waits for what is already under way.
  ::sync_file_range(temp.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return temp;
}

int flush_and_close(UnflushedTemp& temp) {
  // A read-only descriptor is enough, since fsync flushes the file's data whichever descriptor
  // wrote it.
  if (!temp.fd) temp.fd = open_fd(temp.path, O_RDONLY);
  if (!temp.fd) return errno;
  int err = ::fsync(temp.fd.get()) == 0 ? 0 : errno;
  // The file is closed even when the flush failed, and the flush's error wins over a later one
  // from close.
  if (const int closed = temp.fd.close(); closed != 0 && err == 0) err = closed;
  return err;
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& temp, const fs::path& path) {
  // The kernel checks for an existing name and renames in one step, so no other writer can slip in
  // between, as it could with a separate existence test.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> create_file_no_replace(const fs::path& path,
                                                            std::string_view bytes) {
  auto temp = write_temp_beside(path, bytes);
  if (!temp) return std::unexpected(temp.error());
  // The rename failed, so the temporary file still has its own name and must be removed; the error
  // of the removal is ignored in favour of the rename's.
  if (auto named = rename_no_replace(*temp, path); !named) {
    std::error_code ignored;
    fs::remove(*temp, ignored);
    return std::unexpected(named.error());
  }
  // The name is in place; a crash now must not lose it.
  return fsync_folder(path.parent_path());
}

std::expected<void, std::error_code> write_file_synced(const fs::path& path, std::string_view bytes,
                                                       OnFailure on_failure) {
  UniqueFd fd = create_new(path, 0644);
  if (!fd) return std::unexpected(last_error());
  struct stat ours {};
  // Device and inode identify the file created here. If fstat fails there is nothing to compare
  // with later, and the file is kept even under remove_created.
  const bool known = ::fstat(fd.get(), &ours) == 0;
  // This overload returns the error number itself; the three-argument one above returns a bool and
  // sets errno.
  int err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
  if (err == 0) return {};
  if (on_failure == OnFailure::remove_created && known) {
    // Another writer may have replaced the path meanwhile; only the file created here goes.
    struct stat now {};
    // lstat looks at the name itself, so a link put there meanwhile does not match even if it
    // points to our file.
    if (::lstat(path.c_str(), &now) == 0 && ours.st_dev == now.st_dev && ours.st_ino == now.st_ino)
      ::unlink(path.c_str());
  }
  return std::unexpected(std::error_code(err, std::generic_category()));
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target,
                                                       std::string_view bytes, mode_t mode) {
  auto tmp = write_temp_beside(target, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto r = replace_file(*tmp, target); !r) {
    ::unlink(tmp->c_str());
    return r;
  }
  return {};
}

std::expected<void, std::error_code> copy_file_atomic(const fs::path& source,
                                                      const fs::path& target, Links links) {
  auto opened = open_file(source, O_RDONLY, {.links = links});
  // Nothing has been created beside the target yet, so a source that cannot be opened needs no
  // cleanup.
  if (!opened) return std::unexpected(opened.error().code());
  return copy_open_file_atomic(opened->get(), target);
}

std::expected<void, std::error_code> copy_open_file_atomic(int in, const fs::path& target) {
  // Repeats the steps of write_temp_beside because the bytes arrive in pieces; memory use stays at
  // one buffer whatever the size of the source.
  sweep_stale_temps(target);
  fs::path tmp = temp_path_beside(target);
  UniqueFd out = create_new(tmp, 0644);
  if (!out) return std::unexpected(last_error());
  char buf[8192];
  while (true) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0) {
      // A signal interrupted the read before any byte came in, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(fail_and_unlink(out, tmp));
    }
    if (r == 0) break;
    if (!write_all(out.get(), buf, static_cast<std::size_t>(r)))
      return std::unexpected(fail_and_unlink(out, tmp));
  }
  if (::fsync(out.get()) != 0) return std::unexpected(fail_and_unlink(out, tmp));
  if (const int err = out.close(); err != 0) return std::unexpected(fail_and_unlink(out, tmp, err));
  // A failed rename leaves the target as it was; only the finished temporary file has to go.
  if (auto r = replace_file(tmp, target); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return {};
}

namespace {

// Reads from `path` until end of file or until `max_bytes` bytes are in.
std::expected<std::string, std::error_code> read_up_to(const fs::path& path, std::size_t max_bytes,
                                                       Links links) {
  auto bytes = read_file(path, {.links = links}, max_bytes);
  if (!bytes) return std::unexpected(bytes.error().code());
  return std::move(*bytes);
}

}  // namespace

std::expected<std::string, std::error_code> read_open_file(int fd) {
  // The largest size_t serves as "no limit".
  return read_descriptor(fd, std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, std::error_code> read_file_bytes(const fs::path& path, Links links) {
  return read_up_to(path, std::numeric_limits<std::size_t>::max(), links);
}

std::expected<std::optional<std::string>, std::string> read_optional_utf8_file(
    const std::filesystem::path& path, Links links) {
  auto bytes = read_file_bytes(path, links);
  if (!bytes) {
    // Only a missing file counts as absent. Other failures, such as denied access, stay errors, so
    // a caller does not mistake an unreadable file for default settings.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(bytes.error().message());
  }
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::string, std::error_code> read_file_prefix(const fs::path& path,
                                                             std::size_t max_bytes, Links links) {
  return read_up_to(path, max_bytes, links);
}

}  // namespace kovrin
