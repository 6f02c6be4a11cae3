// One file operation on a path below a library root, done only after ensure_no_symlink_in_path
// has passed the path (both paths of a rename, the source first); a refusal is returned as the
// check's own failure and nothing is attempted.
//
//   if (auto ok = kovrin::app::write_file_checked(library, copy, text); !ok)
//     return fail(checked_failure_text(ok.error()));   // the check's text, or "写文件失败：…"
//
// A failure says which step failed, the system's error and the path, so that a caller words it
// itself ("采纳副本为正本失败 a→b：" + checked_failure_reason(f)) or shows the usual words.
// The check and the operation are two steps: a link made in between is not seen.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kovrin::app {

// What a checked operation was doing when it failed.
enum class CheckedStep {
  guard,        // ensure_no_symlink_in_path refused the path: nothing was attempted
  rename,       // "重命名失败：{}"
  write,        // "写文件失败：{}"
  remove_dir,   // "删除目录失败：{}"
  remove_file,  // "删除文件失败：{}"
  create_dir,   // "创建目录失败：{}"
  remove_tree,  // "删除目录树失败：{}"
};

// A failed checked operation: its step, the system's error (none for a refusal), the check's
// refusal (guard only), and the path the refused check or the failed call was about (a
// rename's source when the rename itself failed).
struct CheckedFailure {
  CheckedStep step = CheckedStep::guard;
  std::error_code code{};
  std::string refusal{};
  std::filesystem::path path{};
};

// The failure's words where it is shown: the check's refusal as it is, otherwise the step's
// words and the system's text ("重命名失败：No such file or directory").
std::string checked_failure_text(const CheckedFailure& failure);

// What went wrong without the step's words: the check's refusal, or the system's text.
std::string checked_failure_reason(const CheckedFailure& failure);

// Renames `from` to `to`, replacing a file at `to`.
std::expected<void, CheckedFailure> rename_checked(const std::filesystem::path& root,
                                                   const std::filesystem::path& from,
                                                   const std::filesystem::path& to);
// Creates or truncates the file and writes all bytes, not atomically.
std::expected<void, CheckedFailure> write_file_checked(const std::filesystem::path& root,
                                                       const std::filesystem::path& path,
                                                       std::string_view bytes);
// Removes an empty folder.
std::expected<void, CheckedFailure> remove_dir_checked(const std::filesystem::path& root,
                                                       const std::filesystem::path& path);
// Removes a file.
std::expected<void, CheckedFailure> remove_file_checked(const std::filesystem::path& root,
                                                        const std::filesystem::path& path);
// Creates the folder and its missing parents; an existing folder is success.
std::expected<void, CheckedFailure> create_dir_all_checked(const std::filesystem::path& root,
                                                           const std::filesystem::path& path);

// A failed read: what went wrong, and the text shown. `not_found` only for a missing file,
// never for a refusal of the check.
struct CheckedReadError {
  enum class Kind { not_found, invalid_data, other } kind = Kind::other;
  std::string message;
};

// The whole file as UTF-8 text; text that is not UTF-8 is `invalid_data`.
std::expected<std::string, CheckedReadError> read_to_string_checked(
    const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kovrin::app
