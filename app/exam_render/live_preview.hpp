// The live preview of an exam being edited: each request renders the plan with the built-in
// Typst engine, writes only the pages from the first changed one onwards as
// `<root>/.index/preview/<session>/page-<n>.png`, deletes pages past the new end and answers
// the paths of all pages. At most 8 sessions live at once (the least recently used is evicted
// and retired); a cleared or evicted session id is refused from then on.
//
//   auto r = exam_live_preview_task(scope, "/data/数学", "s-1", plan, resources,
//                                   preview_render_state());
//   // {pagePaths, pageCount, refreshedPages, cacheHits, durationMs} or AppError
//
// Only the library's preview folder is handed to the web view's asset scope, never the
// library root (which holds lib.db and backups). One lock over the whole state is held for a
// whole request, so previews and clears run one at a time. Blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_scope/asset_scope.hpp"
#include "app/error/app_error.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam/preview_sessions.hpp"
#include "base/poison_mutex.hpp"
#include "render/page_fingerprint.hpp"

namespace kovrin::app {

inline constexpr std::size_t kPreviewSessionsMax = 8;
inline constexpr std::size_t kPreviewSessionIdMax = 96;

struct PreviewSession {
  std::filesystem::path dir;
  std::vector<render::PageFingerprint> page_hashes;
  std::uint64_t last_used = 0;
};

struct PreviewRenderData {
  std::map<PreviewSessionKey, PreviewSession> sessions;
  PreviewSessionData retirement;  // retired keys and the counter that stamps both maps
};
struct PreviewRenderState {
  PoisonMutex<PreviewRenderData> data;
};
PreviewRenderState& preview_render_state();

struct ExamPreviewResult {
  std::vector<std::string> page_paths;
  std::uint64_t page_count = 0;
  std::uint64_t refreshed_pages = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t duration_ms = 0;
};
std::string serialize_exam_preview_result(const ExamPreviewResult& result);

// Folder joined with "page-<index>.png".
std::filesystem::path preview_page_png_path(const std::filesystem::path& dir, std::size_t index);

// Deletes the files `page-<n>.png` of `dir` with n >= `page_count` (n as an unsigned decimal,
// "+" and leading zeros allowed); other names stay.
std::expected<void, std::string> prune_stale_preview_pages(const std::filesystem::path& root,
                                                           const std::filesystem::path& dir,
                                                           std::uint64_t page_count);

std::expected<ExamPreviewResult, AppError> exam_live_preview_task(
    AssetScope& scope, const std::string& library_root, const std::string& session_id,
    const ExamPlanWire& plan, const std::optional<std::filesystem::path>& template_dir,
    PreviewRenderState& state);

std::expected<void, AppError> clear_exam_preview_session_task(const std::string& library_root,
                                                              const std::string& session_id,
                                                              PreviewRenderState& state);

}  // namespace kovrin::app
