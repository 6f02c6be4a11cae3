/*
 * Creates the file, writes, flushes and closes it, and carries the first error through to a single
 * exit where the optional removal happens.
 */
#include "app/import/synced_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os.hpp"

namespace kovrin::app {

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       OnFailure on_failure) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat ours {};
  // The identity is taken while the descriptor is open, since cleanup runs after close. If fstat
  // fails, the file is kept, because nothing could prove the path still names it.
  const bool known = ::fstat(fd, &ours) == 0;
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closing happens even after a failed write, but its error counts only if nothing failed
  // earlier.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return {};
  if (on_failure == OnFailure::remove_created && known) {
    // Another writer may have replaced the path meanwhile; only the file created here goes.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && ours.st_dev == now.st_dev && ours.st_ino == now.st_ino)
      ::unlink(path.c_str());
  }
  return std::unexpected(std::error_code(err, std::generic_category()));
}

}  // namespace kovrin::app
