#include "base/file_lock.hpp"

#include <errno.h>
#include <fcntl.h>

namespace kovrin {
namespace {

int set_range(int fd, short type, long long offset, long long length,
              int command = F_OFD_SETLK) noexcept {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return ::fcntl(fd, command, &fl) == 0 ? 0 : errno;
}

}  // namespace

// A length of 0 runs to the end of the file, however long it grows.
int try_lock_whole_file(int fd) noexcept { return set_range(fd, F_WRLCK, 0, 0); }

int lock_whole_file(int fd) noexcept {
  int err = 0;
  while ((err = set_range(fd, F_WRLCK, 0, 0, F_OFD_SETLKW)) == EINTR) {
  }
  return err;
}

int unlock_whole_file(int fd) noexcept { return set_range(fd, F_UNLCK, 0, 0); }

int try_lock_file_range(int fd, long long offset, long long length) noexcept {
  return set_range(fd, F_WRLCK, offset, length);
}

int unlock_file_range(int fd, long long offset, long long length) noexcept {
  return set_range(fd, F_UNLCK, offset, length);
}

}  // namespace kovrin
