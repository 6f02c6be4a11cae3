// The progress callbacks the OCR imports hand to their pipelines: a stage of a single import
// becomes one `import://progress` event, a file step of a batch one `import://batch-progress`.
//
//   auto on_stage = [&app](std::string_view stage) { kovrin::app::report_ocr_stage(app, stage); };
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/event_auth/event_auth.hpp"

namespace kovrin::app {

// One step of one file of a batch import.
struct OcrBatchFileProgress {
  std::string batch_id;
  std::uint32_t total_files = 0;
  std::uint32_t file_index = 0;
  std::string file_path;
  std::string status;
  std::optional<std::string> stage;  // null in the event when none
};

// `import://progress` with source type "ocr", intent "import_review", the stage unchanged,
// status "progress" and candidate count 0.
void report_ocr_stage(AppHandle& app, std::string_view stage);

// `import://batch-progress` with the record's members unchanged.
void report_batch_file_progress(AppHandle& app, const OcrBatchFileProgress& progress);

}  // namespace kovrin::app
