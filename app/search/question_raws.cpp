/*
 * Looks up the requested ids inside with_open_index and turns the rows into JSON objects in the
 * order the lookup returned them.
 */
#include "app/search/question_raws.hpp"

#include <utility>

namespace kovrin::app {

json::Value serialize_question_raw(const QuestionRaw& q) {
  return json::Object{{"qid", q.qid}, {"raw", q.raw}};
}

std::expected<json::Value, AppError> get_questions_command(SearchState& state,
                                                           const std::vector<std::string>& ids) {
  auto raws =
      with_open_index(state, [&](LibIndex& index) { return load_question_raws(index, ids); });
  // A failed lookup returns here unchanged; an empty result goes on and becomes [].
  if (!raws) return std::unexpected(std::move(raws.error()));
  json::Array reply;
  reply.reserve(raws->size());
  for (const QuestionRaw& q : *raws) reply.push_back(serialize_question_raw(q));
  return json::Value(std::move(reply));
}

}  // namespace kovrin::app
