#include "app/search/question_raws.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "app/index/queries.hpp"
#include "app/search/query_builder.hpp"
#include "app/sqlite_util/row_readers.hpp"

namespace kovrin::app {

std::expected<std::vector<QuestionRaw>, std::string> load_question_raws(
    LibIndex& index, std::span<const std::string> ids) {
  std::vector<QuestionRaw> out;
  if (ids.empty()) return out;
  std::map<std::string, std::string> found;
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    const auto chunk = ids.subspan(at, std::min(kIdsPerStatement, ids.size() - at));
    std::string sql = "SELECT qid, raw FROM docs WHERE qid IN (";
    std::vector<SqlParam> params;
    push_sql_in_list(sql, params, chunk);
    sql += ") AND ";
    sql += kLiveRows;
    auto st = index.conn.prepare(sql);
    if (!st) return std::unexpected(st.error().message);
    if (auto b = bind_sql_params(*st, params); !b) return std::unexpected(b.error().message);
    auto rows = collect_string_pair_rows(*st);
    if (!rows) return std::unexpected(rows.error().message);
    for (auto& [qid, raw] : *rows) found.insert_or_assign(std::move(qid), std::move(raw));
  }
  for (const std::string& id : ids)
    if (auto it = found.find(id); it != found.end()) out.push_back({id, it->second});
  return out;
}

json::Value serialize_question_raw(const QuestionRaw& q) {
  return json::Object{{"qid", q.qid}, {"raw", q.raw}};
}

std::expected<json::Value, AppError> get_questions_command(SearchState& state,
                                                           const std::vector<std::string>& ids) {
  auto raws =
      with_open_index(state, [&](LibIndex& index) { return load_question_raws(index, ids); });
  if (!raws) return std::unexpected(std::move(raws.error()));
  json::Array reply;
  reply.reserve(raws->size());
  for (const QuestionRaw& q : *raws) reply.push_back(serialize_question_raw(q));
  return json::Value(std::move(reply));
}

}  // namespace kovrin::app
