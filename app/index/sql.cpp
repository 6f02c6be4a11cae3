#include "app/index/sql.hpp"

#include <type_traits>

namespace kovrin::app {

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
