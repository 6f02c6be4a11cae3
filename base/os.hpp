// Small operating-system helpers every layer needs: the text of a path or an errno value, a
// write that finishes or says why, which file a path names, and a thread nobody joins.
//
//   if (int err = kovrin::write_all(fd, bytes); err != 0) fail(kovrin::errno_text(err));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovrin {

// The path's native text, invalid UTF-8 sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Which file a path names (its device and inode, links followed), none when there is no file:
// a holder of an open file tells by it whether the path was since removed or replaced.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether the open file `fd` is the file `path` names now, its last component not followed:
// false once the path was removed, or replaced by another file or a link.
bool open_file_is_named(int fd, const std::filesystem::path& path);

// True when the components of `path` begin with all components of `base` (no file system
// access; give both in the same form, canonical for example).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The operating system's text for an errno value.
std::string errno_text(int err);

// Writes every byte of `bytes` to `fd`, retrying interrupted writes: 0, or the errno of the
// write that failed. A write that makes no progress reports ENOSPC.
int write_all(int fd, std::string_view bytes);

// Starts `body` on a new thread with the default stack size and detaches it. Fails with the
// system's text when no thread can be created; `body` has then not run. An exception that
// escapes `body` is a panic (base/panic.hpp): reported to the panic hook, it ends this thread
// only.
std::expected<void, std::string> start_detached_thread(std::function<void()> body);

// How callers start such threads; tests put in their own.
using ThreadStarter = std::function<std::expected<void, std::string>(std::function<void()>)>;

// Starts `body` detached for background work whose failure tells nobody: an exception that
// escapes `body`, and a thread that cannot be started, are logged under `target` with
// `what`; the exception is also reported to the panic hook.
void start_logged_detached_thread(std::string_view target, std::string_view what,
                                  std::function<void()> body);

}  // namespace kovrin
