#include "app/import/batch_rows.hpp"

namespace kovrin::app {

std::uint32_t u32_or_zero(std::int64_t v) noexcept {
  return v < 0 || v > 0xFFFFFFFFLL ? 0u : static_cast<std::uint32_t>(v);
}

std::expected<ImportBatch, DbError> import_batch_from_row(const Statement& row) {
  ImportBatch b;
  auto status = row.read_text(3);
  if (!status) return std::unexpected(status.error());
  auto id = row.read_text(0);
  if (!id) return std::unexpected(id.error());
  auto source = row.read_text(1);
  if (!source) return std::unexpected(source.error());
  auto total = row.read_int(2);
  if (!total) return std::unexpected(total.error());
  auto created = row.read_int(4);
  if (!created) return std::unexpected(created.error());
  auto updated = row.read_int(5);
  if (!updated) return std::unexpected(updated.error());
  auto dismissed = row.read_opt_int(6);
  if (!dismissed) return std::unexpected(dismissed.error());

  if (*status == "completed")
    b.status = ImportBatchStatus::Completed;
  else if (*status == "completed_with_errors")
    b.status = ImportBatchStatus::CompletedWithErrors;
  else
    b.status = ImportBatchStatus::Processing;
  b.batch_id = std::move(*id);
  b.source_type = std::move(*source);
  b.total_files = u32_or_zero(*total);
  b.created_at = *created;
  b.updated_at = *updated;
  b.dismissed_at = *dismissed;
  return b;
}

BatchFileStatus parse_batch_file_status(std::string_view text) noexcept {
  if (text == "processing") return BatchFileStatus::Processing;
  if (text == "done") return BatchFileStatus::Done;
  if (text == "failed") return BatchFileStatus::Failed;
  return BatchFileStatus::Pending;
}

std::expected<std::vector<ImportBatch>, DbError> collect_import_batch_rows(Statement& st) {
  return collect_rows<ImportBatch>(st, import_batch_from_row);
}

std::expected<std::vector<ImportBatchFile>, DbError> collect_import_batch_file_rows(Statement& st) {
  return collect_rows<ImportBatchFile>(st, [](const Statement& r) {
    ImportBatchFile row;
    std::string status;
    std::int64_t index = 0;
    std::optional<std::int64_t> count;
    RowReader rd(r);
    rd.text(3, status).text(0, row.batch_id).integer(1, index).text(2, row.file_path);
    row.status = parse_batch_file_status(status);
    rd.opt_text(4, row.error_message)
        .opt_int(5, count)
        .integer(6, row.created_at)
        .integer(7, row.updated_at);
    row.file_index = u32_or_zero(index);
    if (count) row.candidate_count = u32_or_zero(*count);
    return rd.finish(std::move(row));
  });
}

}  // namespace kovrin::app
