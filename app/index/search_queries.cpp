/*
 * Runs search statements on the index's connection and computes the subject and facet counts.
 * Every query goes the same way: prepare through the connection's cache, bind the parameters in
 * placeholder order, then read the rows, with the first failure returned as an IndexError. The id
 * and pair queries take finished statements, while the counts assemble their own SQL from shared
 * condition fragments. Some figures are grouped by SQLite; list texts and sources are tallied here
 * row by row.
 */
#include "app/index/search_queries.hpp"

#include <functional>
#include <utility>

#include "app/db/rows.hpp"
#include "app/index/index_internal.hpp"
#include "app/sqlite_util/row_readers.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Runs `sql` with `params` and hands each row to `on_row`, which may fail with a message.
template <class F>
std::expected<void, IndexError> for_each_row(Connection& conn, const std::string& sql,
                                             std::span<const SqlParam> params, F&& on_row) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = bind_sql_params(*st, params); !b) return std::unexpected(IndexError(b.error()));
  // The app:: qualifier selects the shared row loop instead of this wrapper, which has the same
  // name and would be found first.
  return app::for_each_row<IndexError>(*st, std::forward<F>(on_row));
}

// Adds one to the count of every non-empty piece of a U+001F list text.
void count_list_items(std::string_view list, std::map<std::string, std::int64_t>& counts) {
  // For "a", two separators and "b", the empty middle piece has end equal to start and is skipped,
  // so a and b each gain one. The last piece sets end to the size, which moves start past it and
  // ends the loop; an empty list adds nothing. A piece repeated within one list is counted each
  // time.
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find('\x1f', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) ++counts[std::string(list.substr(start, end - start))];
    start = end + 1;
  }
}

// The subject clause, the exclusion list and the not-deleted condition, in that order.
void push_scope(std::string& sql, std::vector<SqlParam>& params,
                const std::optional<std::string>& subject, std::span<const std::string> ids) {
  // These append to a statement that already has its WHERE. The subject's value must be pushed
  // before the excluded ids, because the placeholders are bound by position; the last condition
  // takes no parameters.
  push_subject_filter(sql, params, subject);
  push_exclude_ids_clause(sql, params, ids);
  push_not_tombstoned_clause(sql);
}

}  // namespace

std::expected<std::vector<std::string>, IndexError> run_question_id_query(
    LibIndex& index, const SqlStatement& statement) {
  auto st = index_internal::conn_of(index).prepare_cached(statement.sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = bind_sql_params(*st, statement.params); !b)
    return std::unexpected(IndexError(b.error()));
  auto ids = collect_first_string_column(*st);
  if (!ids) return std::unexpected(IndexError(ids.error()));
  return std::move(*ids);
}

std::expected<std::vector<std::pair<std::string, std::string>>, IndexError> run_question_pair_query(
    LibIndex& index, const SqlStatement& statement) {
  auto st = index_internal::conn_of(index).prepare_cached(statement.sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = bind_sql_params(*st, statement.params); !b)
    return std::unexpected(IndexError(b.error()));
  using Pair = std::pair<std::string, std::string>;
  // The statement must yield at least two columns. One rewritten by select_subject_too gives the
  // id first and the subject second.
  auto rows = collect_rows<Pair>(*st, [](const Statement& r) {
    Pair pair;
    RowReader rd(r);
    rd.text(0, pair.first).text(1, pair.second);
    return rd.finish(std::move(pair));
  });
  if (!rows) return std::unexpected(IndexError(rows.error()));
  return std::move(*rows);
}

std::expected<std::vector<std::pair<std::string, std::int64_t>>, IndexError> live_subject_counts(
    LibIndex& index) {
  Connection& conn = index_internal::conn_of(index);
  bool in_step = false;
  // Compares the highest row id of each table to decide which one to count. IS, unlike =, treats
  // two NULLs as equal, so two empty tables are in step. If questions ends at 12 and question_rows
  // at 11, the result is 0 and questions is counted.
  auto st_step = conn.prepare_cached(
      "SELECT (SELECT rowid FROM questions ORDER BY rowid DESC LIMIT 1) IS "
      "(SELECT max(rid) FROM question_rows)");
  if (!st_step) return std::unexpected(IndexError(st_step.error()));
  auto stepped = st_step->step();
  if (!stepped) return std::unexpected(IndexError(stepped.error()));
  if (*stepped) {
    auto same = st_step->read_int(0);
    if (!same) return std::unexpected(IndexError(same.error()));
    in_step = *same != 0;
  }
  // The statement was stepped to its row but not to its end, and SQLite keeps a read open until
  // such a statement is finished or reset.
  st_step->reset();
  std::string sql = in_step ? "SELECT subject, count(*) AS c FROM question_rows WHERE "
                            : "SELECT subject, count(*) AS c FROM questions WHERE ";
  // kLiveRows follows WHERE directly, so it has to be a bare condition without a leading AND, and
  // without placeholders, since the query is run with no parameters.
  sql += kLiveRows;
  // The second key fixes the order of subjects with equal counts.
  sql += " GROUP BY subject ORDER BY c DESC, subject";
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto done =
      for_each_row(conn, sql, {}, [&](const Statement& st) -> std::expected<void, IndexError> {
        auto name = st.read_text(0);
        if (!name) return std::unexpected(IndexError(name.error()));
        auto count = st.read_int(1);
        if (!count) return std::unexpected(IndexError(count.error()));
        out.emplace_back(std::move(*name), *count);
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// Each group of figures is a query of its own. The first one to fail ends the call with its error,
// so partly filled tallies are not returned.
std::expected<FacetTallies, IndexError> facet_tallies(LibIndex& index, FacetTable table,
                                                      const std::optional<std::string>& subject,
                                                      std::span<const std::string> exclude_ids) {
  using Row = std::expected<void, IndexError>;
  FacetTallies result;
  Connection& conn = index_internal::conn_of(index);
  // WHERE 1=1 lets each later condition start with AND, whether or not a subject filter comes
  // before it.
  const std::string from =
      table == FacetTable::RowTable ? " FROM question_rows WHERE 1=1" : " FROM questions WHERE 1=1";

  {  // chapters
    std::string sql = "SELECT chapter, count(*)" + from;
    std::vector<SqlParam> params;
    push_subject_filter(sql, params, subject);
    sql += " AND chapter<>''";
    push_exclude_ids_clause(sql, params, exclude_ids);
    push_not_tombstoned_clause(sql);
    // The order set here is the order of the result, since chapters are kept in a vector rather
    // than a sorted map.
    sql += " GROUP BY chapter ORDER BY chapter";
    auto done = for_each_row(conn, sql, params, [&](const Statement& st) -> Row {
      auto chapter = st.read_text(0);
      if (!chapter) return std::unexpected(IndexError(chapter.error()));
      auto count = st.read_int(1);
      if (!count) return std::unexpected(IndexError(count.error()));
      result.chapters.emplace_back(std::move(*chapter), *count);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }

  {  // tags
    // One text may hold several tags, so SQL cannot group by tag; the texts are read and split
    // here. A question with two tags adds to both counts, so the tag counts can sum to more than
    // the number of questions.
    std::string sql = "SELECT tags" + from;
    std::vector<SqlParam> params;
    push_subject_filter(sql, params, subject);
    sql += " AND tags<>''";
    push_exclude_ids_clause(sql, params, exclude_ids);
    push_not_tombstoned_clause(sql);
    auto done = for_each_row(conn, sql, params, [&](const Statement& st) -> Row {
      auto text = st.read_text(0);
      if (!text) return std::unexpected(IndexError(text.error()));
      count_list_items(*text, result.tags);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }

  {  // sources and knowledge points
    // Both the id and the file must match, so a docs row with the same qid but another src_file is
    // left out.
    std::string sql =
        "SELECT source, points FROM docs WHERE (qid, src_file) IN (SELECT qid, src_file" + from;
    std::vector<SqlParam> params;
    push_scope(sql, params, subject, exclude_ids);
    // Closed after the scope is appended, so that the conditions limit the inner select and not
    // docs.
    sql += ")";
    auto done = for_each_row(conn, sql, params, [&](const Statement& st) -> Row {
      auto source = st.read_text(0);
      if (!source) return std::unexpected(IndexError(source.error()));
      auto list = st.read_text(1);
      if (!list) return std::unexpected(IndexError(list.error()));
      // Trimming comes before counting, so sources that differ just in outer spaces share one
      // entry.
      if (std::string_view s = trim(*source); !s.empty()) ++result.sources[std::string(s)];
      count_list_items(*list, result.points);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }

  {  // totals
    std::string sql =
        "SELECT count(*), SUM(CASE WHEN chapter='' THEN 1 ELSE 0 END), SUM(CASE WHEN tags='' "
        "THEN 1 ELSE 0 END)" +
        from;
    std::vector<SqlParam> params;
    push_scope(sql, params, subject, exclude_ids);
    auto done = for_each_row(conn, sql, params, [&](const Statement& st) -> Row {
      auto all = st.read_int(0);
      if (!all) return std::unexpected(IndexError(all.error()));
      // With no matching rows the query still returns one row, where count(*) is 0 but each SUM is
      // NULL. The two sums are therefore read as optional and become 0.
      auto unchaptered = st.read_opt_int(1);
      if (!unchaptered) return std::unexpected(IndexError(unchaptered.error()));
      auto untagged = st.read_opt_int(2);
      if (!untagged) return std::unexpected(IndexError(untagged.error()));
      result.all = *all;
      result.unchaptered = unchaptered->value_or(0);
      result.untagged = untagged->value_or(0);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }

  // Here the excluded ids are the ones selected, still within the subject and the not-deleted
  // condition. Rows are counted, not ids: of q1, q2 and q9, an id without a matching row adds
  // nothing, and an id listed twice does not count its row twice.
  if (!exclude_ids.empty()) {  // trash
    std::string sql = "SELECT count(*)" + from;
    std::vector<SqlParam> params;
    push_subject_filter(sql, params, subject);
    sql += " AND qid IN (";
    push_sql_in_list(sql, params, exclude_ids);
    sql += ")";
    push_not_tombstoned_clause(sql);
    auto done = for_each_row(conn, sql, params, [&](const Statement& st) -> Row {
      auto trash = st.read_int(0);
      if (!trash) return std::unexpected(IndexError(trash.error()));
      result.trash = *trash;
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return result;
}

}  // namespace kovrin::app
