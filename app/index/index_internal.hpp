// Helpers shared by the index sources: statement preparation and binding that report plain
// message texts, and transaction clean-up. Not part of the index's public surface.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/db/sqlite.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/sql.hpp"

namespace kovrin::app::index_internal {

// The one way to the connection of an open index: for the index sources alone (and the
// index's test helpers, which plant rows the way no caller could).
struct ConnectionAccess {
  static Connection& of(LibIndex& index) noexcept { return index.conn; }
};

inline Connection& conn_of(LibIndex& index) noexcept { return ConnectionAccess::of(index); }

// Binds `args` to ?1, ?2, ... in order. Fails with SQLite's message.
std::expected<void, std::string> bind_args(Statement& st, std::initializer_list<SqlParam> args);

// Prepares `sql` (uncached), binds `args` and steps it to the end.
std::expected<void, std::string> exec_bound(Connection& conn, std::string_view sql,
                                            std::initializer_list<SqlParam> args);

// Runs a parameterless batch.
std::expected<void, std::string> exec_batch(Connection& conn, std::string_view sql);

// True while the connection is inside an explicit transaction.
bool in_transaction(Connection& conn) noexcept;

// Executes "ROLLBACK" when the connection is inside a transaction; its failure is ignored.
void rollback_if_open(Connection& conn) noexcept;

// A text column that may also hold NULL (read as the empty text). Other storage classes fail.
std::expected<std::string, std::string> read_text_or_empty(const Statement& st, int col);

}  // namespace kovrin::app::index_internal
