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

namespace kovrin::app::index_internal {

// One value to bind; texts are views that must outlive the bind call only.
using BindArg = std::variant<std::monostate, std::int64_t, double, std::string_view>;

inline BindArg opt_int(std::optional<std::int64_t> v) {
  return v ? BindArg(*v) : BindArg(std::monostate{});
}
inline BindArg opt_real(std::optional<double> v) {
  return v ? BindArg(*v) : BindArg(std::monostate{});
}

// Binds `args` to ?1, ?2, ... in order. Fails with SQLite's message.
std::expected<void, std::string> bind_args(Statement& st, std::initializer_list<BindArg> args);

// Prepares `sql` (uncached), binds `args` and steps it to the end.
std::expected<void, std::string> exec_bound(Connection& conn, std::string_view sql,
                                            std::initializer_list<BindArg> args);

// Runs a parameterless batch.
std::expected<void, std::string> exec_batch(Connection& conn, std::string_view sql);

// True while the connection is inside an explicit transaction.
bool in_transaction(Connection& conn) noexcept;

// Executes "ROLLBACK" when the connection is inside a transaction; its failure is ignored.
void rollback_if_open(Connection& conn) noexcept;

// A text column that may also hold NULL (read as the empty text). Other storage classes fail.
std::expected<std::string, std::string> read_text_or_empty(const Statement& st, int col);

}  // namespace kovrin::app::index_internal
