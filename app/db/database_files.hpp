// Opening a file whose path content from outside decides (a picture in a question folder that
// is a link, a pointer into the shared media store, a hard link a cloud tool or a pack left,
// a file a plug-in's folder names) without ever holding a descriptor of a database.
//
// A process's record locks on a file belong to the process, and the close of any descriptor of
// the file drops them all: one read of the library's index through a descriptor of our own
// leaves the index's connections without the shared lock that tells other programs they are
// not alone, and the next of them to close checkpoints and deletes the write-ahead log under
// them. So the file is first opened as a path only (O_PATH, whose close drops no lock), judged
// by its device and inode, and only when it is no database opened again, for reading or
// writing, through that same descriptor: the file judged is the file read, even when its path
// is swapped in between.
//
//   auto fd = kovrin::app::open_unless_database(file, O_RDONLY, {{library}});
//   if (!fd) return fail(fd.error().message);   // "拒绝打开 …：它是数据库文件…"
//   read(fd->get(), …);
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace kovrin::app {

// The names SQLite's files have in a library's ".index": "*.db", "*.sqlite", "*.sqlite3", and
// such a name followed by "-wal", "-shm" or "-journal".
bool is_database_file_name(std::string_view name) noexcept;

// Whether the file `st` describes is a database: one a connection of this process has open,
// or the journal, write-ahead log or shared memory of one (is_open_database_file), or, for
// each library root of `libraries`, a file of a database name directly in its ".index".
bool is_database_file(const struct stat& st, std::span<const std::filesystem::path> libraries);

struct GuardedOpenError {
  enum class Kind {
    System,      // a step failed; `err` holds its errno
    NotRegular,  // a folder, link (with O_NOFOLLOW), pipe, socket or device: never opened
    Database,    // refused: a database or a journal of one
  };
  Kind kind = Kind::System;
  int err = 0;
  std::string message;  // the system's text, or ours naming the path
};

// Opens the regular file `path` with `flags` (O_RDONLY, or O_WRONLY / O_RDWR with O_APPEND,
// O_TRUNC, O_CREAT; O_NOFOLLOW refuses a link in the last component with ELOOP; O_CLOEXEC is
// always added) unless it is a database by is_database_file. A file that O_CREAT makes is new
// and so no database; it gets `mode` before the umask.
std::expected<UniqueFd, GuardedOpenError> open_unless_database(
    const std::filesystem::path& path, int flags,
    std::span<const std::filesystem::path> libraries = {}, mode_t mode = 0644);

// Reads at most `max_bytes` bytes of the file (open_unless_database with O_RDONLY).
std::expected<std::string, GuardedOpenError> read_file_unless_database(
    const std::filesystem::path& path, std::span<const std::filesystem::path> libraries = {},
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace kovrin::app
