#include "app/sqlite_util/row_readers.hpp"

namespace kovrin::app {
namespace {

// Reads into `out` and turns `ok` false on the first failure, keeping that failure; later
// reads are skipped, so the first failing column is the one reported.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}

  RowReader& text(int col, std::string& out) { return take(st_.read_text(col), out); }
  RowReader& integer(int col, std::int64_t& out) { return take(st_.read_int(col), out); }
  RowReader& opt_text(int col, std::optional<std::string>& out) {
    return take(st_.read_opt_text(col), out);
  }
  RowReader& opt_int(int col, std::optional<std::int64_t>& out) {
    return take(st_.read_opt_int(col), out);
  }

  template <class T>
  std::expected<T, DbError> finish(T&& value) {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(value);
  }

 private:
  template <class V, class O>
  RowReader& take(std::expected<V, DbError>&& r, O& out) {
    if (error_) return *this;
    if (!r)
      error_ = std::move(r.error());
    else
      out = std::move(*r);
    return *this;
  }

  const Statement& st_;
  std::optional<DbError> error_;
};

}  // namespace

std::expected<std::vector<std::string>, DbError> collect_table_column_names(Statement& st) {
  return collect_rows<std::string>(st, [](const Statement& r) { return r.read_text(1); });
}

std::expected<std::vector<InterfaceLogRow>, DbError> collect_interface_log_rows(Statement& st) {
  return collect_rows<InterfaceLogRow>(st, [](const Statement& r) {
    InterfaceLogRow row;
    RowReader rd(r);
    rd.integer(0, row.ts)
        .text(1, row.source)
        .text(2, row.identity)
        .text(3, row.tool)
        .text(4, row.input_summary)
        .text(5, row.result_summary)
        .integer(6, row.duration_ms)
        .text(7, row.status);
    return rd.finish(std::move(row));
  });
}

std::expected<std::vector<std::string>, DbError> collect_first_string_column(Statement& st) {
  return collect_rows<std::string>(st, [](const Statement& r) { return r.read_text(0); });
}

std::expected<std::vector<std::pair<std::string, std::int64_t>>, DbError> collect_name_count_rows(
    Statement& st) {
  using Row = std::pair<std::string, std::int64_t>;
  return collect_rows<Row>(st, [](const Statement& r) {
    Row row;
    RowReader rd(r);
    rd.text(0, row.first).integer(1, row.second);
    return rd.finish(std::move(row));
  });
}

std::expected<std::vector<std::pair<std::string, std::string>>, DbError> collect_string_pair_rows(
    Statement& st) {
  using Row = std::pair<std::string, std::string>;
  return collect_rows<Row>(st, [](const Statement& r) {
    Row row;
    RowReader rd(r);
    rd.text(0, row.first).text(1, row.second);
    return rd.finish(std::move(row));
  });
}

std::expected<std::vector<RestApiTokenRow>, DbError> collect_rest_api_token_rows(Statement& st) {
  return collect_rows<RestApiTokenRow>(st, [](const Statement& r) {
    RestApiTokenRow row;
    std::string scope;
    RowReader rd(r);
    rd.text(2, scope)
        .integer(0, row.id)
        .text(1, row.name)
        .text(3, row.created_at)
        .opt_text(4, row.revoked_at)
        .opt_text(5, row.last_used_at);
    row.scope = scope == "read_write" ? TokenScope::ReadWrite : TokenScope::Read;
    return rd.finish(std::move(row));
  });
}

std::expected<std::vector<MediaObject>, DbError> collect_media_object_rows(Statement& st) {
  return collect_rows<MediaObject>(st, [](const Statement& r) {
    MediaObject row;
    RowReader rd(r);
    rd.text(0, row.hash)
        .text(1, row.ext)
        .integer(2, row.size)
        .text(3, row.mime)
        .integer(4, row.ref_count);
    return rd.finish(std::move(row));
  });
}

std::expected<std::vector<MediaRef>, DbError> collect_media_ref_rows(Statement& st) {
  return collect_rows<MediaRef>(st, [](const Statement& r) {
    MediaRef row;
    RowReader rd(r);
    rd.text(0, row.question_id).text(1, row.filename).text(2, row.hash);
    return rd.finish(std::move(row));
  });
}

std::expected<std::vector<SyncStateRow>, DbError> collect_sync_state_rows(Statement& st) {
  return collect_rows<SyncStateRow>(st, sync_state_from_row);
}

std::expected<std::vector<SyncTombstoneRow>, DbError> collect_sync_tombstone_rows(Statement& st) {
  return collect_rows<SyncTombstoneRow>(st, [](const Statement& r) {
    SyncTombstoneRow row;
    std::int64_t pushed = 0;
    RowReader rd(r);
    rd.text(0, row.cloud_uuid)
        .text(1, row.local_qid)
        .integer(2, row.deleted_at)
        .text(3, row.device_id)
        .integer(4, pushed);
    row.pushed = pushed != 0;
    return rd.finish(std::move(row));
  });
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
