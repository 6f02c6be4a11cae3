/*
 * Runs the symlink check before anything is deleted, since a removal cannot be undone, and reports
 * which of the two steps failed.
 */
#include "app/safe_fs/checked_removal.hpp"

#include <system_error>

#include "app/safe_fs/symlink_check.hpp"

namespace kovrin::app {

std::expected<void, CheckedFailure> remove_dir_all_checked(const std::filesystem::path& root,
                                                           const std::filesystem::path& folder) {
  if (auto ok = ensure_no_symlink_in_path(root, folder); !ok)
    return std::unexpected(CheckedFailure{CheckedStep::guard, {}, std::move(ok.error()), folder});
  // With ec passed, remove_all reports a file system error there instead of throwing it.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return std::unexpected(CheckedFailure{CheckedStep::remove_tree, ec, {}, folder});
  return {};
}

}  // namespace kovrin::app
