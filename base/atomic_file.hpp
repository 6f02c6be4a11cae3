// Atomic file replacement: write a temporary file beside the target, flush it to stable
// storage, rename it over the target. A reader or a crash sees the old file or the whole new
// one, never a mixture. Beside it the writes that create a file and never replace one: atomic
// (create_file_no_replace) or flushed in place (write_file_synced).
//
//   if (auto r = kovrin::write_file_atomic(path, bytes); !r) report(r.error());
//
// Failures are operating-system error codes (errno values in std::generic_category), so
// callers can tell access denied, a full disk and other causes apart.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/file_door.hpp"
#include "base/unique_fd.hpp"

namespace kovrin {

// The temporary name for `target`: "." + stem + ".tmp-" + pid + "-" + counter, in the target's
// folder. Draws the next value of the process-wide counter.
std::filesystem::path temp_path_beside(const std::filesystem::path& target);

// Writes `bytes` to a new, flushed and closed temporary file beside `target` and returns its
// path. The file is created create-new with `mode` (before the umask); on failure nothing is
// left behind and the failing step's error is returned. The first call for a folder in a
// process first removes the temporary files of ours there whose process is gone (a writer
// killed before its rename).
std::expected<std::filesystem::path, std::error_code> write_temp_beside(
    const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

// Renames `temp` over `target` (replacing it) and flushes the folder. The new target has the
// temporary file's permissions, so a read-only target becomes writable. Gives the rename's
// failure; `temp` is then left for the caller to remove.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& temp,
                                                  const std::filesystem::path& target);

// Creates `path` holding exactly `bytes` without ever replacing anything there: the bytes go to a
// flushed temporary file beside it, which is renamed onto the path only when nothing exists
// there (renameat2 RENAME_NOREPLACE), and the folder is flushed. Anything at the path gives
// std::errc::file_exists; on every failure no file is left behind.
std::expected<void, std::error_code> create_file_no_replace(const std::filesystem::path& path,
                                                            std::string_view bytes);

// What write_file_synced does with the file it created when writing or flushing it fails.
enum class OnFailure { keep_partial, remove_created };

// Creates `path` holding `bytes`, flushed to disk before the call returns. The file is created
// with create-new semantics (a file or link already at the path fails with "file exists" and
// is left alone), written in full, flushed and closed. The write is not atomic: a reader may
// see the file while it is being written. By default a file this call created is kept when a
// later step fails; `OnFailure::remove_created` removes it instead (only while the path still
// names the file this call created).
std::expected<void, std::error_code> write_file_synced(
    const std::filesystem::path& path, std::string_view bytes,
    OnFailure on_failure = OnFailure::keep_partial);

// A temporary file beside its target, written and still open: a writer of many files writes
// them all first and flushes them together, when most of their flushes share one journal commit.
// Move-only: the descriptor has one owner, which closes it once.
struct UnflushedTemp {
  std::filesystem::path path;
  UniqueFd fd{};  // none once the caller closed it (a writer of more files than it may keep open)
};

// Writes `bytes` to a new temporary file beside `target` (named as write_temp_beside names it,
// and swept likewise unless `fresh_folder` says the caller has just made the folder, which then
// holds nothing to sweep), starts its writeback and leaves it open and unflushed. On failure
// nothing is left.
std::expected<UnflushedTemp, std::error_code> write_unflushed_temp_beside(
    const std::filesystem::path& target, std::string_view bytes, bool fresh_folder = false);

// Flushes the temporary file to stable storage and closes it; gives the first error (0 for
// none). A file whose descriptor the caller closed already (no fd; a writer of more files than
// it may keep open) is opened again for the flush. The file stays where it is.
int flush_and_close(UnflushedTemp& temp);

// Renames the flushed `temp` onto `path` only when nothing exists there (renameat2
// RENAME_NOREPLACE); anything at the path gives std::errc::file_exists. The folder is not
// flushed; on failure `temp` is left for the caller to remove.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& temp,
                                                       const std::filesystem::path& path);

// Flushes the folder's entries to stable storage.
std::expected<void, std::error_code> fsync_folder(const std::filesystem::path& folder);

// Replaces `target` with exactly `bytes`. The old target is untouched by every failure. The new
// file has `mode` (before the umask) from its first byte on: a secret is written with 0600, so
// that neither it nor its temporary file is ever readable by others.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes, mode_t mode = 0644);

// Replaces `target` with a copy of the bytes of `source`, streamed through an 8 KiB buffer.
// Only the bytes are copied, not permissions or times. The old target is untouched by every
// failure and no temporary file is left behind. `source` is opened through open_file
// (base/file_door.hpp): a link there is followed only with Links::follow, and a database is
// never read.
std::expected<void, std::error_code> copy_file_atomic(const std::filesystem::path& source,
                                                      const std::filesystem::path& target,
                                                      Links links = Links::refuse);

// The same from the open file `in` (read from where it stands), which the caller opened and
// judged already and keeps.
std::expected<void, std::error_code> copy_open_file_atomic(int in,
                                                           const std::filesystem::path& target);

// Reads a whole file, opened through open_file (base/file_door.hpp): a link in the last
// component is followed only with Links::follow; a folder is EISDIR; a pipe, socket or device
// and a database are refused with file_refusal_category()'s codes. Failures carry the system's
// error code.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                            Links links = Links::refuse);

// Reads the open file `fd` from where it stands to its end, for a caller that keeps the file
// open afterwards. A directory is EISDIR; other failures carry the system's error code.
std::expected<std::string, std::error_code> read_open_file(int fd);

// A whole file as UTF-8 text; none when it does not exist; otherwise the system's error text,
// or "stream did not contain valid UTF-8" for a file that is not UTF-8. For the small settings
// files whose absence means "defaults".
std::expected<std::optional<std::string>, std::string> read_optional_utf8_file(
    const std::filesystem::path& path, Links links = Links::refuse);

// Reads at most `max_bytes` bytes from the start of a file, so a huge or growing file is never
// read whole. A caller that refuses files above a size limit asks for the limit plus one byte
// and refuses a result longer than the limit. Failures carry the system's error code.
std::expected<std::string, std::error_code> read_file_prefix(const std::filesystem::path& path,
                                                             std::size_t max_bytes,
                                                             Links links = Links::refuse);

}  // namespace kovrin
