/*
 * Builds the paths of preview page images, checks them on disk, deletes session folders and keeps
 * the bounded map of retired sessions. Both folder services hand their paths to a check against
 * the library root, and its refusal comes back as the error text. The retirement functions work on
 * state passed in by the caller and take no lock themselves.
 */
#include "app/exam/preview_sessions.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/exam/exam_error.hpp"
#include "app/safe_fs/checked_removal.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "base/os.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

fs::path preview_session_dir(const fs::path& library_root, std::string_view session_id) {
  return library_root / ".index" / "preview" / std::string(session_id);
}

std::string preview_page_file_name(std::size_t page) { return fmt::format("page-{}.png", page); }

std::expected<bool, std::string> preview_pages_present(const fs::path& library_root,
                                                       const fs::path& folder,
                                                       std::size_t page_count) {
  for (std::size_t i = 0; i < page_count; ++i) {
    const fs::path page = folder / preview_page_file_name(i);
    // Runs before the stat, so a refused path is an error and not a plain "not present".
    if (auto ok = ensure_no_symlink_in_path(library_root, page); !ok)
      return std::unexpected(std::move(ok.error()));
    struct stat st {};
    // A stat failure of whatever kind counts as a missing page, and so does a directory bearing a
    // page's name.
    if (::stat(page.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::expected<void, std::string> remove_dir_tree_if_exists(const fs::path& library_root,
                                                           const fs::path& folder) {
  struct stat st {};
  // lstat does not follow a link at the end, so even a dangling link counts as existing and goes
  // on to the checked removal.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(fmt::format("检查 {} 失败: {}", path_text(folder), errno_text(errno)));
  }
  if (auto removed = remove_dir_all_checked(library_root, folder); !removed)
    return std::unexpected(checked_failure_text(removed.error()));
  return {};
}

void retire_preview_session(PreviewSessionData& state, const PreviewSessionKey& key) {
  state.generation += 1;
  if (state.generation == 0) state.generation = 1;
  if (state.retired.size() >= kRetiredPreviewSessionsMax) {
    // The map is ordered by key, not by stamp, so finding the smallest stamp takes a full scan.
    // With stamps 1 to 64 present, the next retirement erases stamp 1.
    auto oldest = state.retired.begin();
    for (auto it = state.retired.begin(); it != state.retired.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    state.retired.erase(oldest);
  }
  // Assigning matters for a key that is already present: a plain insert would keep its old stamp.
  state.retired.insert_or_assign(key, state.generation);
}

bool is_preview_session_retired(const PreviewSessionData& state, const PreviewSessionKey& key) {
  return !state.retired.empty() && state.retired.contains(key);
}

AppError typst_assembly_error(const render::RenderError& error) {
  return exam_error("E-CMD-RENDER", "Typst 装配失败: " + render::render_error_message(error));
}

AppError preview_render_error(const render::RenderError& error) {
  return exam_error("E-CMD-PREVIEW", render::render_error_message(error));
}

AppError preview_cache_dir_error(std::string_view detail) {
  return exam_error("E-CMD-IO", fmt::format("创建预览缓存目录失败: {}", detail));
}

}  // namespace kovrin::app
