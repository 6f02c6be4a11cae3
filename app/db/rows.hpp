// Reading result rows into records: collect_rows steps a prepared, bound query to its end and
// maps each row; RowReader reads a row's columns by position and kind and keeps the first
// failure, so the first failing column is the one reported.
//
//   auto rows = kovrin::app::collect_rows<Pair>(st, [](const Statement& r) {
//     Pair p;
//     RowReader rd(r);
//     rd.text(0, p.name).integer(1, p.count);
//     return rd.finish(std::move(p));
//   });
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/db/sqlite.hpp"

namespace kovrin::app {

// Steps `st` to its end and hands each row to `on_row` (a callable taking const Statement& and
// returning std::expected<void, E>): the first failure of a step (as E, built from the
// DbError when E can be, else from its message) or of `on_row` ends it, and the statement is reset.
template <class E = DbError, class F>
std::expected<void, E> for_each_row(Statement& st, F&& on_row) {
  while (true) {
    auto more = st.step();
    if (!more) {
      if constexpr (std::is_same_v<E, DbError>)
        return std::unexpected(std::move(more.error()));
      else if constexpr (std::is_constructible_v<E, const DbError&>)
        return std::unexpected(E(more.error()));
      else
        return std::unexpected(E(std::move(more.error().message)));
    }
    if (!*more) return {};
    if (auto r = on_row(static_cast<const Statement&>(st)); !r) {
      st.reset();
      return std::unexpected(std::move(r.error()));
    }
  }
}

// Steps `st` to its end, mapping each row with `map_row` (a callable taking const Statement&
// and returning std::expected<T, DbError>): the whole list in row order, or the first failure
// (the rows read so far are discarded and the statement is reset).
template <class T, class F>
std::expected<std::vector<T>, DbError> collect_rows(Statement& st, F&& map_row) {
  std::vector<T> out;
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto rec = map_row(static_cast<const Statement&>(st));
    if (!rec) {
      st.reset();
      return std::unexpected(std::move(rec.error()));
    }
    out.push_back(std::move(*rec));
  }
}

// The integer in the first column of the one row `sql` gives (a COUNT(*)), or the failure of
// its prepare, step or read.
inline std::expected<std::int64_t, DbError> query_single_int(Connection& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto row = st->step(); !row) return std::unexpected(std::move(row.error()));
  return st->read_int(0);
}

// Reads into `out` and turns `ok` false on the first failure, keeping that failure; later
// reads are skipped, so the first failing column is the one reported.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}

  RowReader& text(int col, std::string& out) { return take(st_.read_text(col), out); }
  RowReader& integer(int col, std::int64_t& out) { return take(st_.read_int(col), out); }
  RowReader& opt_text(int col, std::optional<std::string>& out) {
    return take(st_.read_opt_text(col), out);
  }
  RowReader& opt_int(int col, std::optional<std::int64_t>& out) {
    return take(st_.read_opt_int(col), out);
  }

  template <class T>
  std::expected<T, DbError> finish(T&& value) {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(value);
  }

 private:
  template <class V, class O>
  RowReader& take(std::expected<V, DbError>&& r, O& out) {
    if (error_) return *this;
    if (!r)
      error_ = std::move(r.error());
    else
      out = std::move(*r);
    return *this;
  }

  const Statement& st_;
  std::optional<DbError> error_;
};

}  // namespace kovrin::app
