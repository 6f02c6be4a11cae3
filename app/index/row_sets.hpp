// Sets of `questions` rowids found through the indexes, each a superset of the rows that one
// query word's condition can select, so that the word's own test runs only on them:
//   - like_rows: the rows whose `body` or `search_meta` may hold the word as a substring
//     (LIKE, ASCII letters in either case). Three or more characters: the trigram table's
//     phrase of the word. One or two: the rows holding a trigram that starts with the word's
//     folded text, and the rows whose last two characters of either column hold it.
//   - jieba_rows: the rows whose id and file are those of a word-table row matching an
//     expression.
//
//   - segmented_match_exists: whether any live row of the word-segmented table matches.
//
//   auto rows = kovrin::app::like_rows(index, "函数");   // sorted, no repeats
//
// Statements are prepared once per connection. Failures are SQLite's message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/index/index_error.hpp"
#include "app/index/lib_db.hpp"

namespace kovrin::app {

// Ascending rowids without repeats.
using RowSet = std::vector<std::int64_t>;

// None when the word cannot be looked up so (broken UTF-8): then it narrows nothing.
std::expected<std::optional<RowSet>, IndexError> like_rows(LibIndex& index, std::string_view word);

std::expected<RowSet, IndexError> jieba_rows(LibIndex& index, const std::string& expression);

// The text of a one- or two-character word as the trigram table folds it; none when the
// tokenizer cannot be reached.
std::expected<std::string, IndexError> trigram_folded(LibIndex& index, std::string_view word);

// The rows whose `body` or `search_meta` hold the trigram table's phrase of `word` (three or
// more characters): its text as a substring, letters folded to one case.
std::expected<RowSet, IndexError> trigram_phrase_rows(LibIndex& index, std::string_view word);

// Whether any live question (of the subject, when given) matches `expression` in the
// word-segmented table.
std::expected<bool, IndexError> segmented_match_exists(LibIndex& index,
                                                       const std::string& expression,
                                                       const std::optional<std::string>& subject);

// Whether some file holds one question id twice.
std::expected<bool, IndexError> library_has_twins(LibIndex& index);

// The largest rowid of `questions`: about the number of its rows.
std::expected<std::int64_t, IndexError> largest_question_rowid(LibIndex& index);

RowSet row_union(const RowSet& a, const RowSet& b);
RowSet row_intersection(const RowSet& a, const RowSet& b);

// "[1,2,3]": a set as a JSON array, for json_each.
std::string row_set_json(const RowSet& rows);

}  // namespace kovrin::app
