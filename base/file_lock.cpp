#include "base/file_lock.hpp"

#include <errno.h>
#include <fcntl.h>

namespace kovrin {
namespace {

int set_whole_file(int fd, short type, int command = F_OFD_SETLK) noexcept {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however long it grows
  return ::fcntl(fd, command, &fl) == 0 ? 0 : errno;
}

}  // namespace

int try_lock_whole_file(int fd) noexcept { return set_whole_file(fd, F_WRLCK); }

int lock_whole_file(int fd) noexcept {
  int err = 0;
  while ((err = set_whole_file(fd, F_WRLCK, F_OFD_SETLKW)) == EINTR) {
  }
  return err;
}

int unlock_whole_file(int fd) noexcept { return set_whole_file(fd, F_UNLCK); }

}  // namespace kovrin
