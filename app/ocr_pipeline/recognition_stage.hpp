// The recognition stage of an OCR job: the whole document sent once to the OCR service under
// the job's OCR lease (900 s), the result required to cover every source page once and in
// order, published as the job's page cache and read back from it. A failure after the lease
// was taken marks the job's unfinished pages failed with E-CMD-OCR-COVERAGE, so the inbox lists
// them and the user can retry; completed pages keep their status and their staged candidates.
//
//   auto doc = kovrin::app::run_ocr_recognition_stage(input, root, db, job, hash, pages,
//                                                     [](std::string_view stage) { show(stage); });
//   if (doc) plan(doc->pages);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai/provider.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/ocr/ocr_records.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/ocr_jobs/ocr_page_cache.hpp"
#include "app/ocr_recognize/ocr_recognize.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

inline constexpr std::int64_t kOcrLeaseSecs = 900;

// What the import command asks of an OCR run: the document, the library, the OCR service and
// the AI of the page groups (the recognition stage reads the OCR part only).
struct OcrPipelineInput {
  std::string file_path;
  std::string lib_path;
  OcrProvider ocr_provider;
  std::optional<std::string> ocr_api_key;  // inline key; else the stored one
  Provider ai_provider;
  std::string ai_model;
  std::optional<std::string> ai_api_key;        // inline key; else the provider's key pool
  std::optional<std::uint32_t> max_ai_windows;  // the budget of a new job; none: 40
};

// Receives a stage name: "extracting", "recognizing", "cleaning", "structuring".
using OcrProgressFn = std::function<void(std::string_view stage)>;

// Test seams: the recognition call's pauses and agent, the credential store of keys and bindings.
struct OcrRecognitionSeams {
  OcrRecognizeHooks recognize{};
  CredentialStore* credentials = nullptr;  // none: the system store
};

// "OCR 文档租约时间溢出".
std::string ocr_lease_overflow_error();

// Recognises the job's stored copy of the document (`job.snapshot_ref`) and returns the page
// cache. `source_page_count` is the runner's count of the document's pages (= job.total_pages).
// The caller holds the job's process lock.
std::expected<OcrPageCacheContents, AppError> run_ocr_recognition_stage(
    const OcrPipelineInput& input, const std::filesystem::path& library_root, Connection& db,
    const OcrJobRow& job, std::string_view document_hash, std::uint32_t source_page_count,
    const OcrProgressFn& progress, const OcrRecognitionSeams& seams = {});

}  // namespace kovrin::app
