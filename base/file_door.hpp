// The one way this program opens a file that it reads, appends to or writes in place.
//
// A process's POSIX record locks on a file belong to the process, and closing any descriptor
// of the file drops them all: one read of a library's index through a descriptor of our own
// (a picture that is a link or a hard link to `.index/lib.db`, a question file swapped for
// one) leaves the index's SQLite connections without the shared lock that tells other
// programs they are not alone, and the next of them to close checkpoints and deletes the
// write-ahead log under them. So every open here first takes the path only (O_PATH, whose
// close drops no lock), judges what it names by its device and inode, and opens it for real
// only through that same descriptor: the file judged is the file read, even when its path is
// swapped in between.
//
// Judged: a link in the last component is refused unless the caller asks for links (a link
// asked for is followed and its target judged); a folder, pipe, socket or device is never
// opened as a file; and a database is never opened: a file the SQLite layer of this process
// has open, with its "-wal", "-shm" and "-journal", and a file of a database name
// ("*.db", "*.sqlite", "*.sqlite3" and their journals) in a library's ".index" folder.
//
//   auto fd = kovrin::open_file(picture, O_RDONLY, {.links = kovrin::Links::follow});
//   if (!fd) return fail(fd.error().message);  // "拒绝打开 …：它是数据库文件或数据库的日志文件"
//   read(fd->get(), …);
//
// Files written by replacement (a temporary file created new, flushed, renamed over the
// target) are written by base/atomic_file.hpp, whose new files are made here too.
#pragma once

#include <fcntl.h>  // the O_* flags the calls take
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/unique_fd.hpp"

namespace kovrin {

// Whether a link in the last component of a path is followed (and its target judged) or
// refused with ELOOP.
enum class Links { refuse, follow };

struct OpenRules {
  Links links = Links::refuse;
  // Library roots whose ".index" databases are refused by identity as well, so that a hard
  // link to one of them under any other name is refused too.
  std::span<const std::filesystem::path> libraries = {};
};

struct FileOpenError {
  enum class Kind {
    system,       // a step failed; `err` holds its errno (ELOOP: a link refused, `message` says so)
    not_regular,  // a folder (`err` EISDIR), pipe, socket or device: never opened
    database,     // a database or one of its journals: never opened
  };
  Kind kind = Kind::system;
  int err = 0;
  std::string message;  // the system's text, or ours naming the path

  // As an error code: the errno of a system failure (EISDIR for a folder), or one of
  // file_refusal_category()'s for the refusals.
  std::error_code code() const;
};

// The category of the door's own refusals, so that readers giving std::error_code can tell
// them and say them in the program's words: 1 not a regular file, 2 a database file, 3 a link
// (which still compares equal to std::errc::too_many_symbolic_link_levels, what O_NOFOLLOW
// answers).
const std::error_category& file_refusal_category() noexcept;
inline constexpr int kRefusedNotRegular = 1;
inline constexpr int kRefusedDatabase = 2;
inline constexpr int kRefusedLink = 3;
// Whether `ec` is the door's refusal of a database.
bool is_database_refusal(const std::error_code& ec) noexcept;

// Opens the regular file `path` with `flags`: O_RDONLY, O_WRONLY or O_RDWR, with any of
// O_APPEND, O_TRUNC, O_CREAT, O_EXCL and O_NONBLOCK (O_CLOEXEC is always added; O_NOFOLLOW
// is taken as Links::refuse). A file O_CREAT makes is new and so no database; it gets `mode`
// before the umask, and a link is never followed to make one.
std::expected<UniqueFd, FileOpenError> open_file(const std::filesystem::path& path, int flags,
                                                 const OpenRules& rules = {}, mode_t mode = 0644);

// open_file for callers that keep the system's way of failing: the descriptor, or none with
// errno saying why (the system's errno; EISDIR for a folder, EINVAL for a pipe, socket or
// device, EPERM for a database).
UniqueFd open_fd(const std::filesystem::path& path, int flags, const OpenRules& rules = {},
                 mode_t mode = 0644);

// The same for `name` relative to the open folder `dir` (AT_FDCWD for the working folder).
std::expected<UniqueFd, FileOpenError> open_file_at(int dir, const std::filesystem::path& name,
                                                    int flags, const OpenRules& rules = {},
                                                    mode_t mode = 0644);

// Opens the folder `path` for reading (its listing, *at calls, or a flush of its entries). A
// link in the last component is followed only with Links::follow.
std::expected<UniqueFd, FileOpenError> open_folder(const std::filesystem::path& path,
                                                   Links links = Links::follow);
std::expected<UniqueFd, FileOpenError> open_folder_at(int dir, const std::filesystem::path& name,
                                                      Links links = Links::refuse);

// Reads the open file `fd` from where it stands until its end or until `max_bytes` bytes are
// in. A folder is EISDIR; other failures carry the system's error code.
std::expected<std::string, std::error_code> read_descriptor(int fd, std::size_t max_bytes);

// Reads at most `max_bytes` of the file opened as open_file opens it for reading.
std::expected<std::string, FileOpenError> read_file(
    const std::filesystem::path& path, const OpenRules& rules = {},
    std::size_t max_bytes = static_cast<std::size_t>(-1));

// A special file the caller opens for what it is: "/dev/null" as a child's standard stream, a
// file of /proc or /sys. Nothing else is accepted (EINVAL).
std::expected<UniqueFd, FileOpenError> open_system_file(std::string_view path, int flags);

// The text of such a file (a /proc file reports no size), at most `max_bytes`.
std::expected<std::string, std::error_code> read_system_file(std::string_view path,
                                                             std::size_t max_bytes = 1 << 20);

// The names SQLite's files have: "*.db", "*.sqlite", "*.sqlite3", and such a name followed by
// "-wal", "-shm" or "-journal".
bool is_database_file_name(std::string_view name) noexcept;

// Whether the file `st` describes (found at `path`) is a database by the rules above.
bool is_database_file(const struct stat& st, const std::filesystem::path& path,
                      std::span<const std::filesystem::path> libraries = {});

// How the database layer tells which files its connections have open (device, inode): it
// installs its test once, before its first connection opens.
using OpenDatabaseTest = bool (*)(std::uint64_t dev, std::uint64_t ino);
void set_open_database_test(OpenDatabaseTest test) noexcept;

}  // namespace kovrin
