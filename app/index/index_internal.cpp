/*
 * Runs SQL for the index sources and hands SQLite failures back as IndexError, which keeps the
 * lock flag beside the message. A failed step ends the call at once, and nothing here rolls back
 * by itself: a caller that opened a transaction ends it, with rollback_if_open on its error paths.
 */
#include "app/index/index_internal.hpp"

#include <sqlite3.h>

namespace kovrin::app::index_internal {

std::expected<void, IndexError> bind_args(Statement& st, std::initializer_list<SqlParam> args) {
  if (auto r = bind_sql_params(st, args); !r) return std::unexpected(IndexError(r.error()));
  return {};
}

std::expected<void, IndexError> exec_bound(Connection& conn, std::string_view sql,
                                           std::initializer_list<SqlParam> args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = bind_args(*st, args); !b) return b;
  if (auto r = st->execute(); !r) return std::unexpected(IndexError(r.error()));
  return {};
}

std::expected<void, IndexError> exec_batch(Connection& conn, std::string_view sql) {
  if (auto r = conn.execute_batch(sql); !r) return std::unexpected(IndexError(r.error()));
  return {};
}

// SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK, so 0 means a
// transaction is open.
bool in_transaction(Connection& conn) noexcept { return sqlite3_get_autocommit(conn.raw()) == 0; }

void rollback_if_open(Connection& conn) noexcept {
  // SQLite ends the transaction itself on some errors, such as a full disk; a ROLLBACK after that
  // would fail, hence the test.
  if (in_transaction(conn)) (void)conn.execute_batch("ROLLBACK");
}

std::expected<std::string, IndexError> read_text_or_empty(const Statement& st, int col) {
  if (st.column_type(col) == ColumnType::Null) return std::string();
  auto v = st.read_text(col);
  if (!v) return std::unexpected(IndexError(v.error()));
  return std::move(*v);
}

}  // namespace kovrin::app::index_internal
