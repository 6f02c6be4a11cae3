// Re-working one staged OCR candidate: "recognize" reads its page again with another OCR
// service (or the one the user names), splits the new text into questions and replaces every
// pending candidate of that page; "resplit" keeps the text and only splits this candidate
// again, keeping the new candidates on the same job and page.
//
//   auto r = kovrin::app::run_ocr_reprocess(lib, "ocr-j-p3-q1", "recognize", std::nullopt, ai,
//                                           std::nullopt, std::nullopt, search, gate,
//                                           staging_steps());
//   if (r) reply(ocr_reprocess_result_text(*r));   // {"candidates": [...], "removedItemIds":
//   [...]}
//
// Blocking (OCR and AI calls): run it on the blocking pool. It holds the import gate for the
// whole run and SearchState only around the duplicate marks; the OCR job database is only read.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/index/search_state.hpp"
#include "app/ocr/ocr_records.hpp"
#include "app/ocr_pipeline/recognition_stage.hpp"
#include "app/ocr_settings/ocr_presets.hpp"

namespace kovrin::app {

struct OcrReprocessResult {
  std::vector<CandidateQuestion> candidates;
  std::vector<std::string> removed_item_ids;  // the page's other candidates that were replaced
};

// Test seams: recognition hooks and credential store, and a change of the resolved service
// configuration (the tests point a built-in service at a loopback fake).
struct OcrReprocessSeams {
  OcrRecognitionSeams recognition{};
  std::function<void(OcrProviderConfig&)> adjust_config{};
};

// {"candidates": [<compact candidate>, …], "removedItemIds": ["…", …]} as text.
std::string ocr_reprocess_result_text(const OcrReprocessResult& result);

// The `import_ocr_reprocess` command's body. An action other than exactly "recognize" or
// "resplit" fails with "E-CMD-OCR-UNIMPLEMENTED: OCR 重处理参数非法" before the candidate is
// read. "resplit" needs a candidate of source type "ocr" ("E-CMD-OCR-UNIMPLEMENTED: 只有 OCR
// 候选支持这个操作"), and numbers the new candidates after the highest question index pending on
// its page; "recognize" fails with OCR errors (E-CMD-OCR-FAILED, or the service's own kind).
// Both replace through replace_candidates under "ocr_reprocess": when a new candidate could not
// be saved the old ones are kept and the run fails; an old one that could not be deleted is
// only logged.
std::expected<OcrReprocessResult, AppError> run_ocr_reprocess(
    const std::filesystem::path& lib_path, std::string_view item_id, std::string_view action,
    const std::optional<OcrProvider>& ocr_provider, const ImportAiChoice& ai,
    const std::optional<std::filesystem::path>& template_dir,
    const std::optional<std::filesystem::path>& cache_dir, SearchState& search, ImportGate& gate,
    const StagingSteps& steps, const OcrReprocessSeams& seams = {});

}  // namespace kovrin::app
