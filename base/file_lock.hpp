// Whole-file locks that belong to an open file description, not to the process: a second
// open of the same file in this process is refused like any other holder, and closing some
// other descriptor of the file does not drop the lock. Plain POSIX (fcntl F_SETLK) locks of
// other processes conflict with these, so a Python `fcntl.lockf` holder is seen as well.
//
//   if (int err = kovrin::try_lock_whole_file(fd); err == EAGAIN || err == EACCES) busy();
//   if (int err = kovrin::lock_whole_file(fd); err != 0) cannot_lock(err);  // waits its turn
//
// The lock ends when the last descriptor of that open file description is closed.
#pragma once

namespace kovrin {

// Takes the exclusive lock over the whole file, however long it grows, without waiting:
// 0, or the errno (EAGAIN or EACCES when another holder has it; EINVAL, ENOLCK or EOPNOTSUPP
// where the file system cannot lock).
int try_lock_whole_file(int fd) noexcept;

// Takes the same lock, waiting for as long as another holder keeps it (a signal does not end
// the wait): 0, or the errno (EINVAL, ENOLCK or EOPNOTSUPP where the file system cannot lock).
int lock_whole_file(int fd) noexcept;

// Gives the lock back: 0 or the errno.
int unlock_whole_file(int fd) noexcept;

}  // namespace kovrin
