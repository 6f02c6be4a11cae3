// What every statement on `lib.db` shares: the condition that keeps the rows of live files,
// the one type of a bound value, and binding a list of them.
//
//   std::string sql = "SELECT qid FROM docs WHERE qid=?1 AND ";
//   sql += kLiveRows;
//   if (auto b = kovrin::app::bind_sql_params(st, {{qid}}); !b) fail(b.error());
//
// "Live" leaves out the rows of files marked deleted (`files.tombstoned` = 1).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/db/sqlite.hpp"

// The live-rows condition on the file column `column` of a table, as a string literal so that
// it can stand inside the literal of a statement: "... AND " KOVRIN_LIVE_ROWS("src_file").
#define KOVRIN_LIVE_ROWS(column) column " NOT IN (SELECT path FROM files WHERE tombstoned=1)"

namespace kovrin::app {

// The live-rows condition on `src_file`.
inline constexpr std::string_view kLiveRows = KOVRIN_LIVE_ROWS("src_file");

// One bound value: NULL, an integer, a real or a text (kept as a copy, so that a statement
// built from fragments can carry its values with it). An empty optional is NULL.
struct SqlParam {
  std::variant<std::monostate, std::int64_t, double, std::string> value;

  SqlParam() = default;
  SqlParam(std::monostate) {}
  SqlParam(int v) : value(std::int64_t{v}) {}
  SqlParam(std::int64_t v) : value(v) {}
  SqlParam(double v) : value(v) {}
  SqlParam(std::string v) : value(std::move(v)) {}
  SqlParam(std::string_view v) : value(std::string(v)) {}
  SqlParam(const char* v) : value(std::string(v)) {}
  SqlParam(std::optional<std::int64_t> v) {
    if (v) value = *v;
  }
  SqlParam(std::optional<double> v) {
    if (v) value = *v;
  }
  bool operator==(const SqlParam&) const = default;
};

// Binds params[i] to parameter i + 1. Fails with SQLite's error.
std::expected<void, DbError> bind_sql_params(Statement& st, std::span<const SqlParam> params);
inline std::expected<void, DbError> bind_sql_params(Statement& st,
                                                    std::initializer_list<SqlParam> params) {
  return bind_sql_params(st, std::span<const SqlParam>(params.begin(), params.size()));
}

// Appends "?" for the first value and ",?" for each further one to `sql` (nothing for an empty
// list) and pushes every value, in order, as a text parameter.
void push_sql_in_list(std::string& sql, std::vector<SqlParam>& params,
                      std::span<const std::string> values);

// A statement text with its parameters, the n-th value for the n-th "?".
struct SqlStatement {
  std::string sql;
  std::vector<SqlParam> params;

  friend bool operator==(const SqlStatement&, const SqlStatement&) = default;
};

// Subject given (even empty): appends " AND subject=?" and pushes it unchanged as text; none:
// nothing.
void push_subject_filter(std::string& sql, std::vector<SqlParam>& params,
                         const std::optional<std::string>& subject);

// Appends " AND qid NOT IN (?,…)" with the ids as text parameters; nothing for no ids.
void push_exclude_ids_clause(std::string& sql, std::vector<SqlParam>& params,
                             std::span<const std::string> ids);

// Appends " AND " and the not-deleted condition on `src_file`.
void push_not_tombstoned_clause(std::string& sql);

// `text` with a backslash put before every "%", "_" and backslash.
std::string escape_like(std::string_view text);

// The LIKE pattern that finds `item` as a whole member of a U+001F list text: "%", U+001F,
// escape_like(item without its U+001F characters), U+001F, "%".
std::string tag_like_pattern(std::string_view item);

}  // namespace kovrin::app
