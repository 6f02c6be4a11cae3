/*
 * Turns JSON into a BrowseQuery through one compile-time table that ties each key to a member.
 * Both readers hand the same descriptor to the JSON codec, one from a parsed value and one from
 * text, and reduce a codec error to its text. The descriptor is also exported, so the command
 * contract describes the record that is read here.
 */
#include "app/search/browse_query.hpp"

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

constexpr json::FieldOptions kDefault{.has_default = true};
// A count, named "usize" in failures.
constexpr auto kLimitType = json::optional_of(json::kUsize);

// Row order is the positional format: year is row 6 counting from 0, so element 6 of an array
// fills it. Inserting or moving a row shifts the meaning of arrays that callers already send.
constexpr json::FieldDesc kFields[] = {
    json::field<&BrowseQuery::subject>("subject", kDefault),
    json::field<&BrowseQuery::sel_kind>("selKind", kDefault),
    json::field<&BrowseQuery::sel_value>("selValue", kDefault),
    json::field<&BrowseQuery::type_filter>("typeFilter", kDefault),
    json::field<&BrowseQuery::query>("query", kDefault),
    json::field<&BrowseQuery::chapter>("chapter", kDefault),
    json::field<&BrowseQuery::year>("year", kDefault),
    json::field<&BrowseQuery::score>("score", kDefault),
    json::field<&BrowseQuery::difficulty_min>("difficultyMin", kDefault),
    json::field<&BrowseQuery::difficulty_max>("difficultyMax", kDefault),
    json::field<&BrowseQuery::source>("source", kDefault),
    json::field<&BrowseQuery::knowledge_point>("knowledgePoint", kDefault),
    json::field<&BrowseQuery::knowledge_points>("knowledgePoints", kDefault),
    json::field<&BrowseQuery::knowledge_point_mode>("knowledgePointMode", kDefault),
    json::field<&BrowseQuery::year_min>("yearMin", kDefault),
    json::field<&BrowseQuery::year_max>("yearMax", kDefault),
    json::field<&BrowseQuery::score_min>("scoreMin", kDefault),
    json::field<&BrowseQuery::score_max>("scoreMax", kDefault),
    json::field<&BrowseQuery::accuracy_min>("accuracyMin", kDefault),
    json::field<&BrowseQuery::accuracy_max>("accuracyMax", kDefault),
    json::field<&BrowseQuery::types>("types", kDefault),
    json::field<&BrowseQuery::has_answer>("hasAnswer", kDefault),
    json::field<&BrowseQuery::has_analysis>("hasAnalysis", kDefault),
    json::field<&BrowseQuery::has_image>("hasImage", kDefault),
    json::field<&BrowseQuery::has_table>("hasTable", kDefault),
    json::field<&BrowseQuery::has_media>("hasMedia", kDefault),
    json::field<&BrowseQuery::tags>("tags", kDefault),
    json::field<&BrowseQuery::tag_mode>("tagMode", kDefault),
    json::field<&BrowseQuery::exclude_tags>("excludeTags", kDefault),
    json::field<&BrowseQuery::exclude_ids>("excludeIds", kDefault),
    json::field<&BrowseQuery::seed>("seed", kDefault),
    json::field<&BrowseQuery::limit>("limit", kLimitType, kDefault),
    json::field<&BrowseQuery::folder_id>("folderId", kDefault),
    json::field<&BrowseQuery::sort>("sort", kDefault),
};
// Catches an added or dropped row, but not two swapped ones.
static_assert(std::size(kFields) == 34);

// The name given here shows up in failures as "expected struct BrowseQuery".
constexpr auto kBrowseQuery = json::record<BrowseQuery>("BrowseQuery", kFields);

}  // namespace

// The header's extern declaration gives this constant external linkage; a namespace-scope
// constexpr variable would otherwise be private to this source.
constexpr json::Type<BrowseQuery> kBrowseQueryJson = kBrowseQuery;

std::expected<BrowseQuery, std::string> read_browse_query(const json::Value& value) {
  auto q = json::from_value(value, kBrowseQuery);
  if (!q) return std::unexpected(q.error().text());
  // Moves the record out, since returning *q as it stands would copy its strings and lists.
  return std::move(*q);
}

std::expected<BrowseQuery, std::string> read_browse_query_text(std::string_view text) {
  auto q = json::from_text(text, kBrowseQuery);
  if (!q) return std::unexpected(q.error().text());
  return std::move(*q);
}

}  // namespace kovrin::app
