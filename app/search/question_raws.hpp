// Question sources by id as the `get_questions` command answers them: the store's
// load_question_raws (app/questions/question_raws.hpp) on the open index, as JSON.
//
//   auto reply = kovrin::app::get_questions_command(state, {"b", "a", "b", "x"});
//   // [{"qid":"b","raw":…},{"qid":"a","raw":…},{"qid":"b","raw":…}]
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/questions/question_raws.hpp"
#include "app/search/command_frame.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// {"qid": …, "raw": …}.
json::Value serialize_question_raw(const QuestionRaw& q);

// Command `get_questions`: load_question_raws on the open index in `state`, as a JSON array.
// Fails with the lock's error, E-CMD-IO "题库尚未加载" (also for no ids), or E-CMD-IO with the
// database message.
std::expected<json::Value, AppError> get_questions_command(SearchState& state,
                                                           const std::vector<std::string>& ids);

}  // namespace kovrin::app
