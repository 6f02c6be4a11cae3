#include "app/search/facets.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "app/db/rows.hpp"
#include "app/search/query_builder.hpp"
#include "app/search/row_sets.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Runs `sql` with `params` and hands each row to `on_row`, which may fail with a message.
template <class F>
std::expected<void, std::string> for_each_row(Connection& conn, const std::string& sql,
                                              std::span<const SqlParam> params, F&& on_row) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(st.error().message);
  if (auto b = bind_sql_params(*st, params); !b) return std::unexpected(b.error().message);
  return app::for_each_row<std::string>(*st, std::forward<F>(on_row));
}

// Adds one to the count of every non-empty piece of a U+001F list text.
void count_list_items(std::string_view list, std::map<std::string, std::int64_t>& counts) {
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
  push_subject_filter(sql, params, subject);
  push_exclude_ids_clause(sql, params, ids);
  push_not_tombstoned_clause(sql);
}

}  // namespace

std::expected<std::vector<NameCount>, std::string> subject_counts(LibIndex& index) {
  // The row table holds the subject of every full-text row, and its subject index answers the
  // counts without reading a question text. A full-text row it does not know (its newest rowid
  // is not the full-text table's) was written past the index's writers: the full-text table
  // itself is counted then.
  bool in_step = false;
  auto st_step = index.conn.prepare_cached(
      "SELECT (SELECT rowid FROM questions ORDER BY rowid DESC LIMIT 1) IS "
      "(SELECT max(rid) FROM question_rows)");
  if (!st_step) return std::unexpected(st_step.error().message);
  auto stepped = st_step->step();
  if (!stepped) return std::unexpected(stepped.error().message);
  if (*stepped) {
    auto same = st_step->read_int(0);
    if (!same) return std::unexpected(same.error().message);
    in_step = *same != 0;
  }
  st_step->reset();
  std::string sql = in_step ? "SELECT subject, count(*) AS c FROM question_rows WHERE "
                            : "SELECT subject, count(*) AS c FROM questions WHERE ";
  sql += kLiveRows;
  sql += " GROUP BY subject ORDER BY c DESC, subject";
  std::vector<NameCount> out;
  auto done = for_each_row(index.conn, sql, {},
                           [&](const Statement& st) -> std::expected<void, std::string> {
                             auto name = st.read_text(0);
                             if (!name) return std::unexpected(name.error().message);
                             auto count = st.read_int(1);
                             if (!count) return std::unexpected(count.error().message);
                             out.push_back({std::move(*name), *count});
                             return {};
                           });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<std::vector<std::string>, SubjectOrderFailure> search_in_subject_order(
    LibIndex& index, BrowseQuery query) {
  const auto failed = [](bool listing, std::string message) {
    return std::unexpected(SubjectOrderFailure{listing, std::move(message)});
  };
  auto twins = library_has_twins(index.conn);
  if (!twins) return failed(false, std::move(twins.error()));
  std::vector<std::string> ids;
  // A limit counts each subject's rows apart, and the relevance and random orders may break
  // ties differently in a search of fewer rows.
  const bool apart =
      *twins || query.limit || query.sel_kind == "random" || query.sort == "relevance";
  if (apart) {
    auto counts = subject_counts(index);
    if (!counts) return failed(true, std::move(counts.error()));
    // A file holding one id twice may hold it under two subjects; a word-table match of one
    // row then selects the other too, but in that subject's search only when the subject has
    // a word-table match of its own. Each subject is searched by itself.
    for (const NameCount& nc : *counts) {
      query.subject = nc.name;
      auto found = search_questions(index, query);
      if (!found) return failed(false, std::move(found.error()));
      ids.insert(ids.end(), std::make_move_iterator(found->begin()),
                 std::make_move_iterator(found->end()));
    }
    return ids;
  }
  // Otherwise a subject's search selects exactly the rows of that subject that the search over
  // every subject selects, in the same order: one search, split by subject. (A word whose
  // word-table pre-check fails for the subject matches no row of it in the word table.)
  query.subject.reset();
  auto found = search_questions_with_subjects(index, query);
  if (!found) return failed(false, std::move(found.error()));
  // No subject has a row then: the subjects need not be listed (on a large library that costs
  // more than a search finding nothing).
  if (found->empty()) return ids;
  auto counts = subject_counts(index);
  if (!counts) return failed(true, std::move(counts.error()));
  std::map<std::string, std::vector<std::string>> by_subject;
  for (SubjectHit& hit : *found) by_subject[std::move(hit.subject)].push_back(std::move(hit.qid));
  for (const NameCount& nc : *counts) {
    auto it = by_subject.find(nc.name);
    if (it == by_subject.end()) continue;
    ids.insert(ids.end(), std::make_move_iterator(it->second.begin()),
               std::make_move_iterator(it->second.end()));
  }
  return ids;
}

std::vector<NameCount> sorted_name_counts(const std::map<std::string, std::int64_t>& counts) {
  std::vector<NameCount> out;
  out.reserve(counts.size());
  for (const auto& [name, count] : counts) out.push_back({name, count});
  // The map is already in byte order of names; a stable sort keeps it among equal counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const NameCount& a, const NameCount& b) { return a.count > b.count; });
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

std::expected<FacetsResult, std::string> compute_facets(LibIndex& index,
                                                        const std::optional<std::string>& subject,
                                                        std::span<const std::string> exclude_ids) {
  return compute_facets_over(index, FacetTable::RowTable, subject, exclude_ids);
}

std::expected<FacetsResult, std::string> compute_facets_over(
    LibIndex& index, FacetTable table, const std::optional<std::string>& subject,
    std::span<const std::string> exclude_ids) {
  if (auto refused = exclude_ids_refusal(exclude_ids.size()))
    return std::unexpected(std::move(*refused));
  using Row = std::expected<void, std::string>;
  FacetsResult result;
  Connection& conn = index.conn;
  const std::string from =
      table == FacetTable::RowTable ? " FROM question_rows WHERE 1=1" : " FROM questions WHERE 1=1";

  {  // chapters
    std::string sql = "SELECT chapter, count(*)" + from;
    std::vector<SqlParam> params;
    push_subject_filter(sql, params, subject);
    sql += " AND chapter<>''";
    push_exclude_ids_clause(sql, params, exclude_ids);
    push_not_tombstoned_clause(sql);
    sql += " GROUP BY chapter ORDER BY chapter";
    auto done = for_each_row(conn, sql, params, [&](const Statement& st) -> Row {
      auto chapter = st.read_text(0);
      if (!chapter) return std::unexpected(chapter.error().message);
      auto count = st.read_int(1);
      if (!count) return std::unexpected(count.error().message);
      result.chapters.push_back({std::move(*chapter), *count});
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }

  {  // tags
    std::string sql = "SELECT tags" + from;
    std::vector<SqlParam> params;
    push_subject_filter(sql, params, subject);
    sql += " AND tags<>''";
    push_exclude_ids_clause(sql, params, exclude_ids);
    push_not_tombstoned_clause(sql);
    std::map<std::string, std::int64_t> tags;
    auto done = for_each_row(conn, sql, params, [&](const Statement& st) -> Row {
      auto text = st.read_text(0);
      if (!text) return std::unexpected(text.error().message);
      count_list_items(*text, tags);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    result.tags = sorted_name_counts(tags);
  }

  {  // sources and knowledge points
    std::string sql =
        "SELECT source, points FROM docs WHERE (qid, src_file) IN (SELECT qid, src_file" + from;
    std::vector<SqlParam> params;
    push_scope(sql, params, subject, exclude_ids);
    sql += ")";
    std::map<std::string, std::int64_t> sources;
    std::map<std::string, std::int64_t> points;
    auto done = for_each_row(conn, sql, params, [&](const Statement& st) -> Row {
      auto source = st.read_text(0);
      if (!source) return std::unexpected(source.error().message);
      auto list = st.read_text(1);
      if (!list) return std::unexpected(list.error().message);
      if (std::string_view s = trim(*source); !s.empty()) ++sources[std::string(s)];
      count_list_items(*list, points);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    result.sources = sorted_name_counts(sources);
    result.points = sorted_name_counts(points);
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
      if (!all) return std::unexpected(all.error().message);
      auto unchaptered = st.read_opt_int(1);
      if (!unchaptered) return std::unexpected(unchaptered.error().message);
      auto untagged = st.read_opt_int(2);
      if (!untagged) return std::unexpected(untagged.error().message);
      result.counts.all = *all;
      result.counts.unchaptered = unchaptered->value_or(0);
      result.counts.untagged = untagged->value_or(0);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }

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
      if (!trash) return std::unexpected(trash.error().message);
      result.counts.trash = *trash;
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return result;
}

json::Value name_counts_json(const std::vector<NameCount>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const NameCount& nc : list)
    out.emplace_back(json::Object{{"name", nc.name}, {"count", nc.count}});
  return out;
}

json::Value facets_result_json(const FacetsResult& r) {
  json::Array chapters;
  chapters.reserve(r.chapters.size());
  for (const FacetCount& fc : r.chapters)
    chapters.emplace_back(json::Object{{"path", fc.path}, {"count", fc.count}});
  return json::Object{
      {"chapters", std::move(chapters)},
      {"tags", name_counts_json(r.tags)},
      {"sources", name_counts_json(r.sources)},
      {"points", name_counts_json(r.points)},
      {"counts", json::Object{{"all", r.counts.all},
                              {"unchaptered", r.counts.unchaptered},
                              {"untagged", r.counts.untagged},
                              {"trash", r.counts.trash}}},
  };
}

std::expected<json::Value, AppError> subjects_command(SearchState& state) {
  auto list = with_open_index(state, [](LibIndex& index) { return subject_counts(index); });
  if (!list) return std::unexpected(std::move(list.error()));
  return name_counts_json(*list);
}

std::expected<json::Value, AppError> facets_command(SearchState& state,
                                                    const std::optional<std::string>& subject,
                                                    const std::vector<std::string>& exclude_ids) {
  auto result = with_open_index(
      state, [&](LibIndex& index) { return compute_facets(index, subject, exclude_ids); });
  if (!result) return std::unexpected(std::move(result.error()));
  return facets_result_json(*result);
}

}  // namespace kovrin::app
