// Whole-file and byte-range locks that belong to an open file description, not to the process: a
// second open of the same file in this process is refused like any other holder, and closing some
// other descriptor of the file does not drop the lock. Plain POSIX (fcntl F_SETLK) locks of
// other processes conflict with these, so a Python `fcntl.lockf` holder is seen as well.
//
//   if (int err = kovrin::try_lock_whole_file(fd); kovrin::lock_held_elsewhere(err)) busy();
//   if (int err = kovrin::lock_whole_file(fd); err != 0) cannot_lock(err);  // waits its turn
//   if (kovrin::try_lock_file_range(fd, 42, 1) == 0) use_stripe_42();
//
// The lock ends when the last descriptor of that open file description is closed.
#pragma once

#include <errno.h>

namespace kovrin {

// Whether a lock call's errno says another holder has the lock (EAGAIN or EACCES).
inline bool lock_held_elsewhere(int err) noexcept { return err == EAGAIN || err == EACCES; }

// Whether it says the file system cannot lock at all (EINVAL, ENOLCK or EOPNOTSUPP), as opposed
// to a lock held elsewhere.
inline bool file_locks_unsupported(int err) noexcept {
  return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP;
}

// Takes the exclusive lock over the whole file, however long it grows, without waiting:
// 0, or the errno (EAGAIN or EACCES when another holder has it; EINVAL, ENOLCK or EOPNOTSUPP
// where the file system cannot lock).
int try_lock_whole_file(int fd) noexcept;

// Takes the same lock, waiting for as long as another holder keeps it (a signal does not end
// the wait): 0, or the errno (EINVAL, ENOLCK or EOPNOTSUPP where the file system cannot lock).
int lock_whole_file(int fd) noexcept;

// Gives the lock back: 0 or the errno.
int unlock_whole_file(int fd) noexcept;

// The exclusive lock of the `length` bytes from `offset` (which may lie past the end of the
// file: nothing is written), without waiting; the errno as for the whole file. Ranges of one
// open file do not conflict with each other; a range conflicts with every overlapping range
// another open file (or another process) holds.
int try_lock_file_range(int fd, long long offset, long long length) noexcept;
int unlock_file_range(int fd, long long offset, long long length) noexcept;

}  // namespace kovrin
