/*
 * Passes OCR progress on to the import event emitters: a single import's stage gets fixed
 * surrounding values, a batch step is handed over member by member.
 */
#include "app/ocr_settings/ocr_progress.hpp"

#include "app/import_store/import_events.hpp"

namespace kovrin::app {

void report_ocr_stage(AppHandle& app, std::string_view stage) {
  emit_import_progress(app, "ocr", stage, "progress", 0, ImportIntent::ImportReview);
}

void report_batch_file_progress(AppHandle& app, const OcrBatchFileProgress& progress) {
  emit_batch_progress(app, progress.batch_id, progress.total_files, progress.file_index,
                      progress.file_path, progress.status, progress.stage);
}

}  // namespace kovrin::app
