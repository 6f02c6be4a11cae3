// Helpers shared by the index sources: statement preparation and binding that report plain
// message texts, and transaction clean-up. Not part of the index's public surface.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/index/index_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/sql.hpp"

namespace kovrin::app::index_internal {

// The comparison form of a library question that the duplicate check scores: the digit
// signature of its normalised text and that text's distinct trigrams, each as its three code
// points, sorted.
struct DedupForm {
  std::string digits;
  std::vector<std::uint64_t> trigrams;
};

// What earlier checks found, valid while the connection's change count and the database's
// data and schema versions are the ones recorded: the forms by full-text rowid, the first rows
// each searched term finds among a subject's questions (by subject and term, separated by a
// NUL), and the question id of each row found.
struct DedupForms {
  std::int64_t data_version = -1;
  std::int64_t schema_version = -1;
  std::int64_t changes = -1;
  std::unordered_map<std::int64_t, DedupForm> forms;
  std::unordered_map<std::string, std::vector<std::int64_t>> term_rows;
  std::unordered_map<std::int64_t, std::string> qids;
};

// The one way to the connection of an open index: for the index sources alone (and the
// index's test helpers, which plant rows the way no caller could).
struct ConnectionAccess {
  static Connection& of(LibIndex& index) noexcept { return index.conn; }
  static DedupForms& dedup_forms(LibIndex& index) {
    if (!index.dedup_forms) index.dedup_forms = std::make_shared<DedupForms>();
    return *index.dedup_forms;
  }
};

inline Connection& conn_of(LibIndex& index) noexcept { return ConnectionAccess::of(index); }

// Binds `args` to ?1, ?2, ... in order. Fails with SQLite's message.
std::expected<void, IndexError> bind_args(Statement& st, std::initializer_list<SqlParam> args);

// Prepares `sql` (uncached), binds `args` and steps it to the end.
std::expected<void, IndexError> exec_bound(Connection& conn, std::string_view sql,
                                           std::initializer_list<SqlParam> args);

// Runs a parameterless batch.
std::expected<void, IndexError> exec_batch(Connection& conn, std::string_view sql);

// True while the connection is inside an explicit transaction.
bool in_transaction(Connection& conn) noexcept;

// Executes "ROLLBACK" when the connection is inside a transaction; its failure is ignored.
void rollback_if_open(Connection& conn) noexcept;

// A text column that may also hold NULL (read as the empty text). Other storage classes fail.
std::expected<std::string, IndexError> read_text_or_empty(const Statement& st, int col);

}  // namespace kovrin::app::index_internal
