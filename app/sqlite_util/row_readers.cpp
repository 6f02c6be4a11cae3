/*
 * Turns the rows of a prepared statement into typed records. Each function gives collect_rows a
 * lambda for one row; where a row has several columns, the lambda chains its reads on a RowReader,
 * and finish gives either the record or the first error. Columns are found by position, so the
 * caller's SELECT must list them in the order read here.
 */
#include "app/sqlite_util/row_readers.hpp"

namespace kovrin::app {

std::expected<std::vector<std::string>, DbError> collect_table_column_names(Statement& st) {
  return collect_rows<std::string>(st, [](const Statement& r) { return r.read_text(1); });
}

std::expected<std::vector<InterfaceLogRow>, DbError> collect_interface_log_rows(Statement& st) {
  // A ts stored as text fails at column 0, and the whole list fails with it, including the rows
  // before.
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
    // The scope is read first, so when several columns are bad its error is the one reported.
    rd.text(2, scope)
        .integer(0, row.id)
        .text(1, row.name)
        .text(3, row.created_at)
        .opt_text(4, row.revoked_at)
        .opt_text(5, row.last_used_at);
    // This runs even after a failed read, when scope may be empty and gives Read; finish then
    // returns the error and the row is not used. Any text other than "read_write", such as
    // "admin", falls back to the narrower Read.
    row.scope = scope == "read_write" ? TokenScope::ReadWrite : TokenScope::Read;
    return rd.finish(std::move(row));
  });
}

// One unreadable row fails the whole call, so a caller does not get a shortened list that looks
// complete.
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

}  // namespace kovrin::app
