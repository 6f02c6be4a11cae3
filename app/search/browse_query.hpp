// The search and browse request of the library browser: one record of 34 optional keys,
// read from the `query` argument of the search command (object or positional array form).
//
//   auto q = kovrin::app::read_browse_query(args_value);   // or a failure text
//   if (!q) return refuse(q.error());
//   auto ids = kovrin::app::search_questions(index, *q);
//
// Reading checks JSON types only: crossed ranges, empty strings and unknown selection kinds
// or orders are kept as they came; the query builder decides what they select.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Every field is optional; the defaults are none, "" and empty lists. The comments give the
// JSON key; the keys' order is the element order of the positional form.
struct BrowseQuery {
  std::optional<std::string> subject;               // subject
  std::string sel_kind;                             // selKind
  std::optional<std::string> sel_value;             // selValue
  std::optional<std::string> type_filter;           // typeFilter
  std::optional<std::string> query;                 // query
  std::optional<std::string> chapter;               // chapter
  std::optional<std::int64_t> year;                 // year
  std::optional<double> score;                      // score
  std::optional<std::int64_t> difficulty_min;       // difficultyMin
  std::optional<std::int64_t> difficulty_max;       // difficultyMax
  std::optional<std::string> source;                // source
  std::optional<std::string> knowledge_point;       // knowledgePoint
  std::vector<std::string> knowledge_points;        // knowledgePoints
  std::optional<std::string> knowledge_point_mode;  // knowledgePointMode
  std::optional<std::int64_t> year_min;             // yearMin
  std::optional<std::int64_t> year_max;             // yearMax
  std::optional<double> score_min;                  // scoreMin
  std::optional<double> score_max;                  // scoreMax
  std::optional<std::int64_t> accuracy_min;         // accuracyMin
  std::optional<std::int64_t> accuracy_max;         // accuracyMax
  std::vector<std::string> types;                   // types
  std::optional<bool> has_answer;                   // hasAnswer
  std::optional<bool> has_analysis;                 // hasAnalysis
  std::optional<bool> has_image;                    // hasImage
  std::optional<bool> has_table;                    // hasTable
  std::optional<bool> has_media;                    // hasMedia
  std::vector<std::string> tags;                    // tags
  std::optional<std::string> tag_mode;              // tagMode
  std::vector<std::string> exclude_tags;            // excludeTags
  std::vector<std::string> exclude_ids;             // excludeIds
  std::optional<std::int64_t> seed;                 // seed
  std::optional<std::uint64_t> limit;               // limit
  std::optional<std::string> folder_id;             // folderId
  std::string sort;                                 // sort

  friend bool operator==(const BrowseQuery&, const BrowseQuery&) = default;
};

// Reads a request from a parsed JSON value: an object (unknown keys ignored, missing keys at
// their defaults) or an array of at most 34 field values in key order (missing trailing
// values at their defaults). Null means "not given" for the optional fields only. Fails with
// the JSON codec's text, which names the expected kind ("invalid type: string \"x\", expected
// i64", "invalid value: integer `-1`, expected usize", "invalid length 35, expected fewer
// elements in array", "invalid type: string \"x\", expected struct BrowseQuery").
std::expected<BrowseQuery, std::string> read_browse_query(const json::Value& value);

// The query's record descriptor (every key may be left out).
extern const json::Type<BrowseQuery> kBrowseQueryJson;

// The same from JSON text; failures then end in " at line L column C".
std::expected<BrowseQuery, std::string> read_browse_query_text(std::string_view text);

}  // namespace kovrin::app
