/*
 * Builds the PDF of a saved handout and makes it the current preview, on a worker thread that the
 * caller waits for. render_handout_pdf resolves the resource folders on the calling thread, starts
 * render_handout_job and turns an exception from it into E-BG-RENDER. The job holds the render
 * slot of its library and id from before the build until the preview is registered.
 */
#include "app/handout/handout_render_job.hpp"

#include <exception>
#include <future>
#include <string>
#include <utility>

#include "base/clock.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

std::expected<HandoutRenderResult, AppError> render_handout_job(
    std::string_view library_root, std::string_view document_id,
    const std::optional<fs::path>& resource_exam_zh,
    const std::optional<fs::path>& resource_handout, ExamPdfPreviewState& preview,
    const HandoutRenderServices& services, std::chrono::milliseconds guard_wait) {
  const std::string key = render_job_key(library_root, document_id);
  // The entry is dropped on every way out, also when the job throws.
  struct EntryRelease {
    // Refers to the local `key`, which is declared earlier and so outlives this guard.
    const std::string& key;
    ~EntryRelease() { release_paper_render_entry(key); }
  } entry_release{key};
  std::expected<HandoutRenderResult, AppError> result =
      [&]() -> std::expected<HandoutRenderResult, AppError> {
    auto slot = acquire_paper_render_slot(key, library_root, guard_wait);
    if (!slot) return std::unexpected(std::move(slot.error()));
    // The clock seam reads 0 before the epoch, so reading it cannot fail here.
    const auto now = static_cast<std::uint64_t>(clock_now_unix_seconds());
    auto built = build_handout_pdf(fs::path(library_root), resource_exam_zh, resource_handout,
                                   document_id, now, services);
    if (!built) return std::unexpected(std::move(built.error()));
    // A PDF that was built but cannot be registered counts as a failed render, and the caller gets
    // the registration error.
    if (auto registered = register_pdf_preview(preview, library_root, built->pdf_path);
        !registered) {
      return std::unexpected(std::move(registered.error()));
    }
    return std::move(*built);
  }();  // the slot is released here, before the entry
  return result;
}

std::expected<HandoutRenderResult, AppError> render_handout_pdf(
    std::string_view library_root, std::string_view document_id, const ResourceResolver& resolve,
    ExamPdfPreviewState& preview, const HandoutRenderServices& services) {
  // An empty resolver and one that throws both count as no folder, so the build still runs and
  // decides what it needs.
  const auto resolved = [&](std::string_view relative) -> std::optional<fs::path> {
    if (!resolve) return std::nullopt;
    try {
      return resolve(relative);
    } catch (...) {
      return std::nullopt;
    }
  };
  const std::optional<fs::path> exam_zh = resolved("resources/exam-zh");
  const std::optional<fs::path> handout = resolved("resources/handout");
  // The two views are copied into strings; everything else is captured by reference, which holds
  // because job.get() below does not return before the job has ended.
  auto job = std::async(std::launch::async,
                        [&, root = std::string(library_root), id = std::string(document_id)] {
                          return render_handout_job(root, id, exam_zh, handout, preview, services);
                        });
  try {
    return job.get();
  } catch (const std::exception& e) {
    return std::unexpected(command_error("E-BG-RENDER", "errors.legacy.e_bg_render",
                                         std::string("渲染任务异常终止：") + e.what()));
  } catch (...) {
    return std::unexpected(
        command_error("E-BG-RENDER", "errors.legacy.e_bg_render", "渲染任务异常终止：未知异常"));
  }
}

}  // namespace kovrin::app
