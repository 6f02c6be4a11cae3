// One file operation on a path below a library root, done only after ensure_no_symlink_in_path
// has passed the path (both paths of a rename, the source first); a refusal is returned as its
// text and nothing is attempted.
//
//   if (auto ok = kovrin::app::write_file_checked(library, copy, text); !ok)
//     return fail(ok.error());   // the check's text, or "写文件失败：…"
//
// The check and the operation are two steps: a link made in between is not seen.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kovrin::app {

// Renames `from` to `to`, replacing a file at `to` ("重命名失败：{}").
std::expected<void, std::string> rename_checked(const std::filesystem::path& root,
                                                const std::filesystem::path& from,
                                                const std::filesystem::path& to);
// Creates or truncates the file and writes all bytes, not atomically ("写文件失败：{}").
std::expected<void, std::string> write_file_checked(const std::filesystem::path& root,
                                                    const std::filesystem::path& path,
                                                    std::string_view bytes);
// Removes an empty folder ("删除目录失败：{}").
std::expected<void, std::string> remove_dir_checked(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);
// Removes a file ("删除文件失败：{}").
std::expected<void, std::string> remove_file_checked(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);
// Creates the folder and its missing parents; an existing folder is success ("创建目录失败：{}").
std::expected<void, std::string> create_dir_all_checked(const std::filesystem::path& root,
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
