// The PDF render jobs of the interface: one render of a paper at a time in the process (a later
// request for the same paper polls for up to 180 s, then gives up with E-BG-RENDER), the
// process-wide snapshot of the last rendered PDF that the preview reads, the exam render job
// and the job that compiles a hand-edited LaTeX source.
//
//   auto result = exam_render_job(preview_state(), plugins, library, "exam-1", resources, opts);
//   if (!result) reply(app_error_into_json(result.error()));
//
// Jobs are blocking and return application errors; the helpers return message texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/exam_render/exam_pipeline.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

inline constexpr std::chrono::seconds kPaperRenderWait{180};
inline constexpr std::size_t kPdfPreviewMaxBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kEditedSourceMaxBytes = 2u * 1024 * 1024;

// The PDF the preview shows: its path as the job passed it and its bytes.
struct PdfPreviewSnapshot {
  std::string path;
  std::string bytes;
};
struct ExamPdfPreviewState {
  PoisonMutex<std::optional<PdfPreviewSnapshot>> snapshot;
};
// The process's one state.
ExamPdfPreviewState& exam_pdf_preview_state();

// Canonical library root text (or the text as given when it cannot be resolved), U+001F, id.
std::string render_job_key(const std::filesystem::path& library_root, std::string_view paper_id);

// The held per-paper lock of one job and its reference to the registry entry.
class PaperRenderSlot {
 public:
  PaperRenderSlot(std::shared_ptr<std::mutex> entry, std::unique_lock<std::mutex> held)
      : entry_(std::move(entry)), held_(std::move(held)) {}
  PaperRenderSlot(PaperRenderSlot&&) noexcept = default;
  PaperRenderSlot& operator=(PaperRenderSlot&&) noexcept = default;

 private:
  std::shared_ptr<std::mutex> entry_;
  std::unique_lock<std::mutex> held_;
};

std::expected<PaperRenderSlot, AppError> acquire_paper_render_slot(
    const std::string& key, std::string_view library_root_text,
    std::chrono::milliseconds wait = kPaperRenderWait);
// Drops the entry of `key` when nothing but the registry refers to it.
void release_paper_render_entry(const std::string& key);
// Entries of the registry (for tests).
std::size_t in_flight_render_count();

// exam-, advanced- or handout- at the start of the name.
bool is_generated_pdf_name(std::string_view name);

// Checks that `pdf_path` is a generated PDF of the library's build folder, at most 64 MiB and
// starting with "%PDF-", and makes it the snapshot.
std::expected<void, AppError> register_pdf_preview(ExamPdfPreviewState& state,
                                                   const std::filesystem::path& library_root,
                                                   const std::string& pdf_path);

// E-CMD-IO "PDF 预览状态不可用", E-CMD-PARSE "该 PDF 尚未登记，请重新生成后预览", or a copy.
std::expected<std::string, AppError> read_pdf_preview(ExamPdfPreviewState& state,
                                                      std::string_view pdf_path);

// The wall clock in Unix seconds; E-CMD-IO "时钟读取失败: …" before 1970.
std::expected<std::uint64_t, AppError> unix_now();

std::expected<ExamRenderResult, AppError> exam_render_job(
    ExamPdfPreviewState& state, PluginExports& plugins, const std::filesystem::path& library_root,
    std::string_view exam_id, const std::optional<std::filesystem::path>& resource_root,
    const std::optional<RenderOpts>& opts);

// Compiles `source_tex` as written to `advanced-<stamp>.pdf` in the paper's build folder,
// keeping only the newest advanced- PDF and log of the paper.
std::expected<ExamRenderResult, AppError> exam_render_from_source_job(
    ExamPdfPreviewState& state, const std::filesystem::path& library_root, std::string_view exam_id,
    std::string_view source_tex, const std::optional<std::filesystem::path>& resource_root);

}  // namespace kovrin::app
