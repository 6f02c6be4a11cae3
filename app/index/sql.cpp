#include "app/index/sql.hpp"

#include <type_traits>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kUnitSeparator = "\x1f";

}  // namespace

void push_subject_filter(std::string& sql, std::vector<SqlParam>& params,
                         const std::optional<std::string>& subject) {
  if (!subject) return;
  sql += " AND subject=?";
  params.emplace_back(*subject);
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string tag_like_pattern(std::string_view item) {
  std::string bare = replace_all(item, kUnitSeparator, "");
  std::string out = "%";
  out += kUnitSeparator;
  out += escape_like(bare);
  out += kUnitSeparator;
  out += "%";
  return out;
}

void push_exclude_ids_clause(std::string& sql, std::vector<SqlParam>& params,
                             std::span<const std::string> ids) {
  if (ids.empty()) return;
  sql += " AND qid NOT IN (";
  push_sql_in_list(sql, params, ids);
  sql += ")";
}

void push_not_tombstoned_clause(std::string& sql) {
  sql += " AND ";
  sql += kLiveRows;
}

void push_sql_in_list(std::string& sql, std::vector<SqlParam>& params,
                      std::span<const std::string> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    params.emplace_back(values[i]);
  }
}

std::expected<void, DbError> bind_sql_params(Statement& st, std::span<const SqlParam> params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    auto r = std::visit(
        [&](const auto& v) -> std::expected<void, DbError> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            return st.bind_null(n);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            return st.bind_int(n, v);
          else if constexpr (std::is_same_v<T, double>)
            return st.bind_float(n, v);
          else
            return st.bind_text(n, v);
        },
        params[i].value);
    if (!r) return r;
  }
  return {};
}

}  // namespace kovrin::app
