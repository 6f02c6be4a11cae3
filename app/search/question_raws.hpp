// Question sources by id: what the browser loads for the ids a search returned.
//
//   auto raws = kovrin::app::load_question_raws(index, {"b", "a", "b", "x"});
//   // b, a, b: request order, repeats kept, ids not indexed (or of deleted files) left out
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/search/command_frame.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

struct QuestionRaw {
  std::string qid;  // as it was asked for
  std::string raw;  // the stored source text
  friend bool operator==(const QuestionRaw&, const QuestionRaw&) = default;
};

// The most ids sent in one statement.
inline constexpr std::size_t kIdsPerStatement = 500;

// The stored sources of the live questions among `ids`, in request order; an id asked for
// twice gives two records, ids compare exactly. An empty list runs no statement; ids go in
// statements of at most 500. Fails with the first database message, with nothing partial.
std::expected<std::vector<QuestionRaw>, std::string> load_question_raws(
    LibIndex& index, std::span<const std::string> ids);

// {"qid": …, "raw": …}.
json::Value serialize_question_raw(const QuestionRaw& q);

// Command `get_questions`: load_question_raws on the open index in `state`, as a JSON array.
// Fails with the lock's error, E-CMD-IO "题库尚未加载" (also for no ids), or E-CMD-IO with the
// database message.
std::expected<json::Value, AppError> get_questions_command(SearchState& state,
                                                           const std::vector<std::string>& ids);

}  // namespace kovrin::app
