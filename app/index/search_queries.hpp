// The statements of the search over the question tables: running a statement the search built
// (its text made of the fragments of sql.hpp and its parameters beside it), the live subjects
// with their counts, and the figures of the facets.
//
//   auto ids = kovrin::app::run_question_id_query(index, statement);   // first column, in order
//   auto tallies = kovrin::app::facet_tallies(index, FacetTable::RowTable, subject, excluded);
//
// Statements are prepared once per connection. Failures are SQLite's message.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/index/index_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/sql.hpp"

namespace kovrin::app {

// The first column of every row of `statement`, as text, in the order SQLite returns them.
std::expected<std::vector<std::string>, IndexError> run_question_id_query(
    LibIndex& index, const SqlStatement& statement);

// The first two columns of every row of `statement`, as text, in the order SQLite returns them.
std::expected<std::vector<std::pair<std::string, std::string>>, IndexError> run_question_pair_query(
    LibIndex& index, const SqlStatement& statement);

// Every subject of the live questions with its number of questions, most questions first, then
// by subject. The row table answers without reading a question text; a full-text row it does
// not know (written past the index's writers) makes the full-text table itself be counted.
std::expected<std::vector<std::pair<std::string, std::int64_t>>, IndexError> live_subject_counts(
    LibIndex& index);

// The table the facets are counted over: the full-text table itself, or the row table that
// keeps its columns other than the text (the same rows and values).
enum class FacetTable { Questions, RowTable };

// The counts behind the facets of the live questions of `subject` (none: every subject), those
// of `exclude_ids` left out except from `trash`.
struct FacetTallies {
  std::vector<std::pair<std::string, std::int64_t>> chapters;  // non-empty chapters, ascending
  std::map<std::string, std::int64_t> tags;     // each member of the U+001F tag lists
  std::map<std::string, std::int64_t> sources;  // trimmed, non-empty `docs.source`
  std::map<std::string, std::int64_t> points;   // each member of the knowledge-point lists
  std::int64_t all = 0;
  std::int64_t unchaptered = 0;
  std::int64_t untagged = 0;
  std::int64_t trash = 0;  // the excluded ones the index holds (0 for no exclusions)
};
std::expected<FacetTallies, IndexError> facet_tallies(LibIndex& index, FacetTable table,
                                                      const std::optional<std::string>& subject,
                                                      std::span<const std::string> exclude_ids);

}  // namespace kovrin::app
