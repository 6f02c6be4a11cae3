// What every render job that produces a PDF for the interface shares: the in-flight guard,
// which lets one render of a paper (an exam or a handout, by id) of one library run at a time
// in this process, and the PDF preview snapshot, the last rendered PDF kept for the preview.
//
//   const std::string key = render_job_key(library_root, paper_id);
//   {
//     auto slot = acquire_paper_render_slot(key, library_root);   // waits up to 180 s
//     if (slot) { render(); register_pdf_preview(state, library_root, pdf_path); }
//   }                                                              // the slot is given back
//   release_paper_render_entry(key);
//
// A wait that runs out is the E-BG-RENDER error; the snapshot's failures are texts that begin
// with a bracketed code. Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

inline constexpr std::chrono::seconds kPaperRenderWait{180};
inline constexpr std::size_t kPdfPreviewMaxBytes = 64 * 1024 * 1024;

// The library root's canonical text (the text as given when it has none or it is not UTF-8),
// U+001F, the paper id. Two spellings of one existing folder give one key.
std::string render_job_key(std::string_view library_root, std::string_view paper_id);

// The held per-paper lock of one job and its reference to the registry's entry.
class PaperRenderSlot {
 public:
  PaperRenderSlot(std::shared_ptr<std::mutex> lock, std::unique_lock<std::mutex> held)
      : lock_(std::move(lock)), held_(std::move(held)) {}

 private:
  std::shared_ptr<std::mutex> lock_;
  std::unique_lock<std::mutex> held_;
};

// Joins or creates the entry of `key` and polls its lock every 10 ms until `wait` has passed;
// then E-BG-RENDER "同一试卷的前一次渲染未在 180s 内完成，已放弃排队（library_root=<root>）".
std::expected<PaperRenderSlot, AppError> acquire_paper_render_slot(
    const std::string& key, std::string_view library_root,
    std::chrono::milliseconds wait = kPaperRenderWait);

// Drops the entry of `key` once no job holds or waits for it.
void release_paper_render_entry(const std::string& key);

// Whether the registry holds an entry for `key` (for tests and diagnostics).
bool paper_render_entry_exists(const std::string& key);

// True for names beginning with "exam-", "advanced-" or "handout-".
bool is_generated_pdf_name(std::string_view name);

struct PdfPreviewSnapshot {
  std::string path;   // as the job passed it
  std::string bytes;  // the whole PDF
};
// One snapshot for the whole process; replaced by every successful render.
using ExamPdfPreviewState = PoisonMutex<std::optional<PdfPreviewSnapshot>>;

// Checks the PDF (canonical path inside `<library>/.index/build`, a generated name ending in
// ".pdf", at most 64 MiB read, starting with "%PDF-") and makes it the snapshot. Fails with
// "[E_CMD_IO] 读取 PDF 路径失败: …", "[E_CMD_IO] 读取 PDF 缓存目录失败: …",
// "[E_CMD_PARSE] PDF 预览源必须是当前题库渲染结果", "[E_CMD_PARSE] PDF
// 预览源不是已生成的试卷或讲义",
// "[E_CMD_IO] 读取 PDF 失败: …", "[E_CMD_IO] 读取 PDF 快照失败: …",
// "[E_CMD_PARSE] PDF 预览文件无效或超过 64 MiB" or "[E_CMD_IO] PDF 预览状态不可用"; the snapshot
// is then unchanged.
std::expected<void, std::string> register_pdf_preview(ExamPdfPreviewState& state,
                                                      std::string_view library_root,
                                                      std::string_view pdf_path);

}  // namespace kovrin::app
