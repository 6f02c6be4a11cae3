// The small services behind the sessions of the live exam preview: the folder of a session and
// the names of its page images, whether a session's page images are all on disk, the removal of
// a session folder, the map of retired sessions that keeps a cleared session from being
// rebuilt, and the message texts of preview and assembly failures.
//
//   const auto dir = kovrin::app::preview_session_dir(library, "s-1");   //
//   <lib>/.index/preview/s-1 if (kovrin::app::is_preview_session_retired(state, {library, "s-1"}))
//   refuse();
//
// Failures are message texts (the path check's texts, "检查 … 失败: …", "[E_CMD_IO] …"). The
// folder services run on any thread; the retired map is data of the preview's managed state and
// its two functions expect the caller to hold that state's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "app/error/app_error.hpp"
#include "render/render_error.hpp"

namespace kovrin::app {

// The most retired sessions remembered; the oldest retirement goes first.
inline constexpr std::size_t kRetiredPreviewSessionsMax = 64;

// A preview session: (canonical library root, session id). Roots compare as paths, component by
// component; ids byte for byte.
using PreviewSessionKey = std::pair<std::filesystem::path, std::string>;

// What the live preview keeps about its sessions between renders: the retired sessions, each
// with the generation stamp of its retirement, and the generation counter that the live
// sessions advance too. Held under one lock by the preview's managed state.
struct PreviewSessionData {
  std::map<PreviewSessionKey, std::uint64_t> retired;
  std::uint64_t generation = 0;
};

// `<library>/.index/preview/<session id>`; nothing is checked or created.
std::filesystem::path preview_session_dir(const std::filesystem::path& library_root,
                                          std::string_view session_id);
// "page-<i>.png", pages counted from 0.
std::string preview_page_file_name(std::size_t page);

// True when page-0.png … page-<count-1>.png all exist in `folder` as files (links at the end
// followed); a count of 0 is true without touching the disk. A page path that leaves the root or
// passes through a link fails with the path check's text.
std::expected<bool, std::string> preview_pages_present(const std::filesystem::path& library_root,
                                                       const std::filesystem::path& folder,
                                                       std::size_t page_count);

// Deletes `folder` with its contents through the checked removal; a folder that does not exist
// is success. "检查 <folder> 失败: …" when its metadata cannot be read for another reason.
std::expected<void, std::string> remove_dir_tree_if_exists(
    const std::filesystem::path& library_root, const std::filesystem::path& folder);

// Records `key` as retired with the next generation stamp (0 is skipped on wrap-around). With
// 64 or more entries, the one with the smallest stamp is evicted first, even when `key` is
// already in the map.
void retire_preview_session(PreviewSessionData& state, const PreviewSessionKey& key);
bool is_preview_session_retired(const PreviewSessionData& state, const PreviewSessionKey& key);

// E-CMD-RENDER "Typst 装配失败: <error>".
AppError typst_assembly_error(const render::RenderError& error);
// E-CMD-PREVIEW "<error>".
AppError preview_render_error(const render::RenderError& error);
// E-CMD-IO "创建预览缓存目录失败: <detail>".
AppError preview_cache_dir_error(std::string_view detail);

}  // namespace kovrin::app
