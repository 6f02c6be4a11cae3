#include "app/index/index_internal.hpp"

#include <sqlite3.h>

#include <type_traits>

namespace kovrin::app::index_internal {

std::expected<void, std::string> bind_args(Statement& st, std::initializer_list<BindArg> args) {
  int i = 1;
  for (const BindArg& a : args) {
    auto r = std::visit(
        [&](const auto& v) -> std::expected<void, DbError> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            return st.bind_null(i);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            return st.bind_int(i, v);
          else if constexpr (std::is_same_v<T, double>)
            return st.bind_float(i, v);
          else
            return st.bind_text(i, v);
        },
        a);
    if (!r) return std::unexpected(r.error().message);
    ++i;
  }
  return {};
}

std::expected<void, std::string> exec_bound(Connection& conn, std::string_view sql,
                                            std::initializer_list<BindArg> args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error().message);
  if (auto b = bind_args(*st, args); !b) return b;
  if (auto r = st->execute(); !r) return std::unexpected(r.error().message);
  return {};
}

std::expected<void, std::string> exec_batch(Connection& conn, std::string_view sql) {
  if (auto r = conn.execute_batch(sql); !r) return std::unexpected(r.error().message);
  return {};
}

bool in_transaction(Connection& conn) noexcept { return sqlite3_get_autocommit(conn.raw()) == 0; }

void rollback_if_open(Connection& conn) noexcept {
  if (in_transaction(conn)) (void)conn.execute_batch("ROLLBACK");
}

std::expected<std::string, std::string> read_text_or_empty(const Statement& st, int col) {
  if (st.column_type(col) == ColumnType::Null) return std::string();
  auto v = st.read_text(col);
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

}  // namespace kovrin::app::index_internal
