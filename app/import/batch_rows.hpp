// Rows of the import batch store: batches (`import_batches`) and their files
// (`import_batch_files`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/rows.hpp"

namespace kovrin::app {

enum class ImportBatchStatus { Processing, Completed, CompletedWithErrors };

struct ImportBatch {
  std::string batch_id;
  std::string source_type;
  std::uint32_t total_files = 0;
  ImportBatchStatus status = ImportBatchStatus::Processing;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> dismissed_at;
  bool operator==(const ImportBatch&) const = default;
};

enum class BatchFileStatus { Pending, Processing, Done, Failed };

struct ImportBatchFile {
  std::string batch_id;
  std::uint32_t file_index = 0;
  std::string file_path;
  BatchFileStatus status = BatchFileStatus::Pending;
  std::optional<std::string> error_message;
  std::optional<std::uint32_t> candidate_count;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const ImportBatchFile&) const = default;
};

// An integer as an unsigned 32-bit field: values outside 0..4294967295 become 0.
std::uint32_t u32_or_zero(std::int64_t v) noexcept;

// Maps the current row of a query selecting batch_id, source_type, total_files, status,
// created_at, updated_at, dismissed_at. Reads column 3 first, then 0, 1, 2, 4, 5, 6; the first
// failing read is the result. "completed" and "completed_with_errors" name their statuses,
// every other text reads as processing.
std::expected<ImportBatch, DbError> import_batch_from_row(const Statement& row);

// "processing", "done" and "failed" name their statuses; every other text is pending.
BatchFileStatus parse_batch_file_status(std::string_view text) noexcept;

// import_batches rows, each through import_batch_from_row.
std::expected<std::vector<ImportBatch>, DbError> collect_import_batch_rows(Statement& st);

// import_batch_files: 3 status text, 0 batch_id text, 1 file_index int, 2 file_path text,
// 4 error_message optional text, 5 candidate_count optional int, 6 created_at int,
// 7 updated_at int. file_index and candidate_count become unsigned 32-bit (0 when out of
// range); the status word goes through parse_batch_file_status.
std::expected<std::vector<ImportBatchFile>, DbError> collect_import_batch_file_rows(Statement& st);

}  // namespace kovrin::app
