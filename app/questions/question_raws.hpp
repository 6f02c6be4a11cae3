// Reading questions by id: the stored sources of the ids a search returned.
//
//   auto raws = kovrin::app::load_question_raws(index, {"b", "a", "b", "x"});
//   // b, a, b: request order, repeats kept, ids not indexed (or of deleted files) left out
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/index/lib_db.hpp"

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

}  // namespace kovrin::app
