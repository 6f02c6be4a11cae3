// Deleting a folder tree below a library root, refused when the folder lies outside the root
// or is reached through a symbolic link.
//
//   if (auto ok = kovrin::app::remove_dir_all_checked(library, session_dir); !ok)
//     return fail(checked_failure_text(ok.error()));   // the check's text, or "删除目录树失败：…"
//
// Links inside the tree are removed as links; what they point to is never touched.
#pragma once

#include <expected>
#include <filesystem>

#include "app/safe_fs/checked_ops.hpp"

namespace kovrin::app {

// Applies ensure_no_symlink_in_path(root, folder) and answers its refusal (guard); otherwise
// deletes `folder` with everything in it (remove_tree on failure, with the system's error). A
// folder that does not exist is removed without complaint.
std::expected<void, CheckedFailure> remove_dir_all_checked(const std::filesystem::path& root,
                                                           const std::filesystem::path& folder);

}  // namespace kovrin::app
