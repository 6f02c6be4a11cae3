// Row readers: each steps a query that its caller has prepared, bound and started, turns every
// row into a record by reading columns by position and kind, and gives the whole list in row
// order or the first failure (a failed step, a column of the wrong storage class, text that
// is not UTF-8). A failure discards the rows read so far; the caller words the message.
//
//   auto st = db.prepare("SELECT hash, ext, size, mime, ref_count FROM media_objects");
//   auto objects = kovrin::app::collect_media_object_rows(*st);
//
// Each reader's comment lists the columns it reads, in the order it reads them; the first
// failing read ends the list, and later columns are not looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "app/db/rows.hpp"
#include "app/sqlite_util/store_rows.hpp"

namespace kovrin::app {

// Rows of PRAGMA table_info: column 1 (name) as text.
std::expected<std::vector<std::string>, DbError> collect_table_column_names(Statement& st);

// interface_log: 0 ts int, 1 source, 2 identity, 3 tool, 4 input_summary, 5 result_summary
// texts, 6 duration_ms int, 7 status text.
std::expected<std::vector<InterfaceLogRow>, DbError> collect_interface_log_rows(Statement& st);

// Column 0 as text.
std::expected<std::vector<std::string>, DbError> collect_first_string_column(Statement& st);

// 0 name text, 1 count integer.
std::expected<std::vector<std::pair<std::string, std::int64_t>>, DbError> collect_name_count_rows(
    Statement& st);

// 0 text, 1 text.
std::expected<std::vector<std::pair<std::string, std::string>>, DbError> collect_string_pair_rows(
    Statement& st);

// rest_api_tokens: 2 scope text, 0 id int, 1 name text, 3 created_at text, 4 revoked_at and
// 5 last_used_at optional texts. Only the exact scope "read_write" gives ReadWrite.
std::expected<std::vector<RestApiTokenRow>, DbError> collect_rest_api_token_rows(Statement& st);

// media_objects: 0 hash, 1 ext texts, 2 size int, 3 mime text, 4 ref_count int.
std::expected<std::vector<MediaObject>, DbError> collect_media_object_rows(Statement& st);

// media_refs: 0 question_id, 1 filename, 2 hash texts.
std::expected<std::vector<MediaRef>, DbError> collect_media_ref_rows(Statement& st);

}  // namespace kovrin::app
