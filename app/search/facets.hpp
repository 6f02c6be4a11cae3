// What the library browser's tree shows: the subjects with their question counts, and for one
// subject (or all) the chapters, tags, sources and knowledge points with counts plus the
// totals of the selections "all", "unchaptered", "untagged" and "trash".
//
//   auto subjects = kovrin::app::subject_counts(index);   // [{数学, 120}, {物理, 80}]
//   auto reply = kovrin::app::facets_command(state, "数学", exclude_ids);
//
// Every count leaves out the questions of files marked deleted. Name-count lists are ordered
// by count, largest first, then by name in byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/index/search_queries.hpp"
#include "app/index/sql.hpp"
#include "app/search/browse_query.hpp"
#include "app/search/command_frame.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

struct NameCount {
  std::string name;
  std::int64_t count = 0;
  friend bool operator==(const NameCount&, const NameCount&) = default;
};

struct FacetCount {
  std::string path;  // one chapter value as the index holds it
  std::int64_t count = 0;
  friend bool operator==(const FacetCount&, const FacetCount&) = default;
};

struct FolderCounts {
  std::int64_t all = 0;
  std::int64_t unchaptered = 0;
  std::int64_t untagged = 0;
  std::int64_t trash = 0;
  friend bool operator==(const FolderCounts&, const FolderCounts&) = default;
};

struct FacetsResult {
  std::vector<FacetCount> chapters;  // ascending chapter text
  std::vector<NameCount> tags;
  std::vector<NameCount> sources;
  std::vector<NameCount> points;
  FolderCounts counts;
  friend bool operator==(const FacetsResult&, const FacetsResult&) = default;
};

// One entry per distinct subject of the live questions (the empty subject included), count
// descending then subject ascending. Fails with the database message (a NULL subject
// included).
std::expected<std::vector<NameCount>, std::string> subject_counts(LibIndex& index);

// What the command line's search without a subject answers: the ids of `query` (its subject
// set aside) subject by subject, the subjects in subject_counts order, each subject's ids
// those that search_questions gives for it. Fails with subject_counts' failure (`listing`) or
// the search's.
struct SubjectOrderFailure {
  bool listing = false;
  std::string message;
};
std::expected<std::vector<std::string>, SubjectOrderFailure> search_in_subject_order(
    LibIndex& index, BrowseQuery query);

// The map's entries ordered by count descending, then by name in byte order.
std::vector<NameCount> sorted_name_counts(const std::map<std::string, std::int64_t>& counts);

// The facets of `subject` (none: every subject) with the questions of `exclude_ids` left out of
// the lists and of the totals "all", "unchaptered" and "untagged"; "trash" counts those of
// them that the index holds. Fails with the first database message, or with the refusal of
// more ids than kMaxExcludeIds (query_builder.hpp).
std::expected<FacetsResult, std::string> compute_facets(LibIndex& index,
                                                        const std::optional<std::string>& subject,
                                                        std::span<const std::string> exclude_ids);

// Over either table (search_queries.hpp); compute_facets counts over the row table, as it
// reads no question text.
std::expected<FacetsResult, std::string> compute_facets_over(
    LibIndex& index, FacetTable table, const std::optional<std::string>& subject,
    std::span<const std::string> exclude_ids);

// JSON forms: {"name","count"}, {"path","count"}, {"all","unchaptered","untagged","trash"},
// {"chapters","tags","sources","points","counts"}.
json::Value name_counts_json(const std::vector<NameCount>& list);
json::Value facets_result_json(const FacetsResult& result);

// Commands `subjects` and `facets`: the same figures from the open index in `state`, as JSON.
// Fail with the lock's error, E-CMD-IO "题库尚未加载", or E-CMD-IO with the database message.
std::expected<json::Value, AppError> subjects_command(SearchState& state);
std::expected<json::Value, AppError> facets_command(SearchState& state,
                                                    const std::optional<std::string>& subject,
                                                    const std::vector<std::string>& exclude_ids);

}  // namespace kovrin::app
