// The interface's commands on OCR import batches that did not finish: list them, dismiss one,
// and work out which files of one could be imported again. The preview only reports: it opens
// the batch database read-only, never creates it, and starts nothing.
//
//   auto batches = kovrin::app::import_batch_list_unfinished(lib);   // oldest first
//   auto preview = kovrin::app::import_batch_recovery_preview(lib, id);
//   // {"batchId", "requiresExplicitStart": true, "recoverablePaths", "skippedFiles"}
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import/batch_rows.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Batches not "completed" and not dismissed, by created_at. Creates the store when missing.
// Failures are E-CMD-OCR-FAILED ("OCR 识别失败：" and the store's text).
std::expected<std::vector<ImportBatch>, AppError> import_batch_list_unfinished(
    const std::string& lib_path);

// "[batch,…]" through serialize_import_batch.
std::string import_batch_list_text(const std::vector<ImportBatch>& batches);

// Sets dismissed_at and updated_at to now; an unknown id changes nothing and succeeds.
std::expected<void, AppError> import_batch_dismiss(const std::string& lib_path,
                                                   const std::string& batch_id);

// Every failure is E-CMD-OCR-RECOVERY (message key "errors.ocr.recovery") with the failing
// step's message as detail; problems of single files are entries of "skippedFiles".
std::expected<json::Value, AppError> import_batch_recovery_preview(const std::string& lib_path,
                                                                   const std::string& batch_id);

}  // namespace kovrin::app
