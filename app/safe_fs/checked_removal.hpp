// Deleting a folder tree below a library root, refused when the folder lies outside the root
// or is reached through a symbolic link.
//
//   if (auto ok = kovrin::app::remove_dir_all_checked(library, session_dir); !ok)
//     return fail(ok.error());   // the path check's text, or "删除目录树失败：…"
//
// Links inside the tree are removed as links; what they point to is never touched.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kovrin::app {

// Applies ensure_no_symlink_in_path(root, folder) and returns its refusal unchanged; otherwise
// deletes `folder` with everything in it ("删除目录树失败：<system text>" on failure). A folder
// that does not exist is removed without complaint.
std::expected<void, std::string> remove_dir_all_checked(const std::filesystem::path& root,
                                                        const std::filesystem::path& folder);

}  // namespace kovrin::app
