// The import-batch database of a library, `.index/import-batches.sqlite3`: one row per
// multi-file OCR import and one per file of it, so that batches that did not finish can be
// shown, dismissed and partly imported again. Bookkeeping only.
//
//   auto db = kovrin::app::open_import_batches_db(root);
//   auto id = create_import_batch(*db, {"a.pdf", "b.pdf"});
//   mark_file_processing(*db, *id, 0);
//   mark_file_done(*db, *id, 0, 12);     // the batch status follows its files
//
// Every failure is a text ("导入批次数据库操作失败：…", or the clock's text); a failed call
// leaves the store as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/import/batch_rows.hpp"

namespace kovrin::app {

std::expected<Connection, std::string> open_import_batches_db(
    const std::filesystem::path& library_root);

std::string batch_db_error(const DbError& e);

std::expected<std::string, std::string> create_import_batch(Connection& db,
                                                            const std::vector<std::string>& paths);

// Updates one file row and recomputes the batch status, in one transaction. A file or batch
// without a row is no error.
std::expected<void, std::string> set_batch_file_status(Connection& db, std::string_view batch_id,
                                                       std::uint32_t file_index,
                                                       std::string_view status,
                                                       const std::optional<std::string>& error,
                                                       std::optional<std::uint32_t> count);
std::expected<void, std::string> mark_file_processing(Connection& db, std::string_view batch_id,
                                                      std::uint32_t file_index);
std::expected<void, std::string> mark_file_done(Connection& db, std::string_view batch_id,
                                                std::uint32_t file_index,
                                                std::uint32_t candidate_count);
std::expected<void, std::string> mark_file_failed(Connection& db, std::string_view batch_id,
                                                  std::uint32_t file_index, std::string error);

// The file rows of one batch, by file_index.
std::expected<std::vector<ImportBatchFile>, std::string> load_batch_files(
    Connection& db, std::string_view batch_id);

// "completed_with_errors", "completed"; every other text is processing.
ImportBatchStatus parse_batch_status(std::string_view text) noexcept;
std::string_view batch_status_text(ImportBatchStatus s) noexcept;

// Compact: batchId, sourceType, totalFiles, status, createdAt, updatedAt, dismissedAt (null
// when not dismissed).
std::string serialize_import_batch(const ImportBatch& batch);

}  // namespace kovrin::app
