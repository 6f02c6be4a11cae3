/*
 * Registers the eight search and statistics commands and describes the JSON of their requests and
 * replies. Each registration ties a command name to its argument list, a lambda that forwards to
 * the function doing the work, the reply's descriptor and the failure codes. The descriptors are
 * compile-time constants linked by pointer, so an element is defined before the list or object
 * that contains it. They are declared apart from the functions that write the JSON, so a change to
 * a reply's keys has to be made in both places.
 */
#include "app/search/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/index/search_state.hpp"
#include "app/search/browse_query.hpp"
#include "app/search/facets.hpp"
#include "app/search/question_raws.hpp"
#include "app/search/search_command.hpp"
#include "app/search/statistics.hpp"

namespace kovrin::app {

// Lets a command take a BrowseQuery argument, in object or positional form. An explicit
// specialization must be declared before the first use that would instantiate the template, so
// this and the next one stand ahead of the registrations.
template <>
struct ArgReader<BrowseQuery> {
  static std::expected<BrowseQuery, std::string> read(const json::Value& v) {
    return read_browse_query(v);
  }
};
template <>
struct ContractType<BrowseQuery> {
  // Points at the descriptor the reader itself uses, so the contract and the parsing cannot drift
  // apart. Only the address is needed at compile time, which an extern constant can supply.
  static constexpr const json::TypeDesc* desc = &kBrowseQueryJson.desc;
};

namespace {

using S = std::string;
using Strings = std::vector<std::string>;
using OptS = std::optional<std::string>;
using SearchSt = State<"state", SearchState, "SearchState">;
// Shared by all eight registrations, so changing it moves every one of them.
constexpr Runs kMain = Runs::main_thread;

// The sources of questions by id, as the answer gives them.
constexpr json::FieldDesc kQuestionRawFields[] = {
    shape_field("qid", contract_type<S>),
    shape_field("raw", contract_type<S>),
};
constexpr json::TypeDesc kQuestionRaw = shape("QuestionRaw", kQuestionRawFields);
// inner is a pointer, so the element descriptor must be an object with static lifetime, not a
// temporary.
constexpr json::TypeDesc kQuestionRaws{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kQuestionRaw};

using I64 = std::int64_t;
using U32 = std::uint32_t;
using OptF64 = std::optional<double>;

// A subject, tag, source or knowledge point with its question count (name_counts_json).
constexpr json::FieldDesc kFacetNameCountFields[] = {
    shape_field("name", contract_type<S>),
    shape_field("count", contract_type<I64>),
};
// Used for the whole subjects reply and for the tags, sources and points lists of facets; a field
// added here appears in the contract of all four.
constexpr json::TypeDesc kFacetNameCount = shape("FacetNameCount", kFacetNameCountFields);

// The browser tree's figures (facets_result_json).
constexpr json::FieldDesc kFacetChapterCountFields[] = {
    shape_field("path", contract_type<S>),
    shape_field("count", contract_type<I64>),
};
constexpr json::TypeDesc kFacetChapterCount = shape("FacetChapterCount", kFacetChapterCountFields);
constexpr json::FieldDesc kFacetFolderCountsFields[] = {
    shape_field("all", contract_type<I64>),
    shape_field("unchaptered", contract_type<I64>),
    shape_field("untagged", contract_type<I64>),
    shape_field("trash", contract_type<I64>),
};
constexpr json::TypeDesc kFacetFolderCounts = shape("FacetFolderCounts", kFacetFolderCountsFields);
constexpr json::FieldDesc kFacetsResultFields[] = {
    shape_field("chapters", &kListOf<&kFacetChapterCount>),
    shape_field("tags", &kListOf<&kFacetNameCount>),
    shape_field("sources", &kListOf<&kFacetNameCount>),
    shape_field("points", &kListOf<&kFacetNameCount>),
    shape_field("counts", &kFacetFolderCounts),
};
// Four members are lists, while counts is a single nested object with one figure per fixed folder.
constexpr json::TypeDesc kFacetsResult = shape("FacetsResult", kFacetsResultFields);

// The ten p-value bands (accuracy_distribution_json); a band's bounds are always finite.
constexpr json::FieldDesc kAccuracyBucketFields[] = {
    shape_field("lo", contract_type<double>),
    shape_field("hi", contract_type<double>),
    shape_field("count", contract_type<I64>),
    shape_field("lowConfidence", contract_type<I64>),
};
constexpr json::TypeDesc kAccuracyBucket = shape("AccuracyBucket", kAccuracyBucketFields);
constexpr json::FieldDesc kAccuracyDistributionFields[] = {
    shape_field("buckets", &kListOf<&kAccuracyBucket>),
    shape_field("total", contract_type<I64>),
    shape_field("withStats", contract_type<I64>),
};
// The reply is one object that wraps the list of bands with its totals, whereas the other
// statistics commands below answer a bare list.
constexpr json::TypeDesc kAccuracyDistribution =
    shape("AccuracyDistribution", kAccuracyDistributionFields);

// A knowledge point's figures (knowledge_point_stats_json): no mean without a valid p-value.
constexpr json::FieldDesc kKnowledgePointStatFields[] = {
    shape_field("point", contract_type<S>),
    shape_field("count", contract_type<U32>),
    shape_field("withStats", contract_type<U32>),
    shape_field("avgPValue", contract_type<OptF64>),
    shape_field("lowConfidence", contract_type<U32>),
    shape_field("lastAssessed", contract_type<OptS>),
};
// avgPValue and lastAssessed are the two members that may be null. The counts are 32-bit here,
// unlike the 64-bit counts of the facets and the accuracy bands.
constexpr json::TypeDesc kKnowledgePointStat =
    shape("KnowledgePointStat", kKnowledgePointStatFields);

// One assessment date (trend_points_json): a mean of valid p-values, so always a number.
constexpr json::FieldDesc kKnowledgePointTrendFields[] = {
    shape_field("date", contract_type<S>),
    shape_field("avgPValue", contract_type<double>),
    shape_field("count", contract_type<U32>),
    shape_field("lowConfidence", contract_type<U32>),
};
// The contract name is KnowledgePointTrendPoint, for a single point; the list around it is added
// at registration.
constexpr json::TypeDesc kKnowledgePointTrend =
    shape("KnowledgePointTrendPoint", kKnowledgePointTrendFields);

// One question of the item-analysis matrix (quality_cells_json); a number that is not finite
// is written as null.
constexpr json::FieldDesc kQualityCellFields[] = {
    shape_field("id", contract_type<S>),
    shape_field("pValue", contract_type<OptF64>),
    shape_field("discrimination", contract_type<OptF64>),
    shape_field("attempts", contract_type<std::optional<U32>>),
};
// Only id is certain to hold a value; a reader of the matrix must expect null in the other three.
constexpr json::TypeDesc kQualityCell = shape("QualityCell", kQualityCellFields);

}  // namespace

// The lambda's parameters follow the order of the template list, with the state last. An Opt
// argument arrives as std::optional and an Arg as the plain type. Returns and Fails may come in
// either order, as the calls below show. The two codes are the ones with_open_index produces:
// E-CMD-LOCK for a poisoned lock, E-CMD-IO for an index that is not loaded or a failing body.
void register_search_commands(CommandRegistry& r) {
  // The reply is a list of strings, the ids of the matching questions and not their contents;
  // get_questions takes such a list and answers the sources.
  r.add(command<Arg<"query", BrowseQuery>, SearchSt>(
      "search", kMain,
      [](BrowseQuery query, SearchState& state) { return search_command(state, query); },
      Returns{contract_type<Strings>}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"ids", Strings>, SearchSt>(
      "get_questions", kMain,
      [](Strings ids, SearchState& state) { return get_questions_command(state, ids); },
      Returns{&kQuestionRaws}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<SearchSt>(
      "subjects", kMain, [](SearchState& state) { return subjects_command(state); },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}, Returns{&kListOf<&kFacetNameCount>}));
  // subject may be left out, which reaches facets_command as an empty optional. excludeIds arrives
  // as a plain list, so an empty one stands for excluding nothing.
  r.add(command<Opt<"subject", S>, Arg<"excludeIds", Strings>, SearchSt>(
      "facets", kMain,
      [](OptS subject, Strings exclude, SearchState& state) {
        return facets_command(state, subject, exclude);
      },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}, Returns{&kFacetsResult}));
  // An omitted chapter arrives as an empty optional, which is distinct from a chapter given as "".
  r.add(command<Arg<"subject", S>, Opt<"chapter", S>, SearchSt>(
      "accuracy_distribution", kMain,
      [](S subject, OptS chapter, SearchState& state) {
        return accuracy_distribution_command(state, subject, chapter);
      },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}, Returns{&kAccuracyDistribution}));
  r.add(command<Arg<"subject", S>, Opt<"chapter", S>, SearchSt>(
      "knowledge_point_aggregation", kMain,
      [](S subject, OptS chapter, SearchState& state) -> std::expected<json::Value, AppError> {
        // This function answers typed rows, so the JSON is built here. The lambda has to spell out
        // its return type because its two returns, std::unexpected and a json::Value, would
        // otherwise deduce to different types.
        auto rows = knowledge_point_aggregation(state, subject, chapter);
        // The error is passed on unchanged, which keeps its code among the two declared below.
        if (!rows) return std::unexpected(std::move(rows.error()));
        return knowledge_point_stats_json(*rows);
      },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}, Returns{&kListOf<&kKnowledgePointStat>}));
  r.add(command<Arg<"subject", S>, Opt<"chapter", S>, SearchSt>(
      "knowledge_point_trend", kMain,
      [](S subject, OptS chapter, SearchState& state) {
        return knowledge_point_trend_command(state, subject, chapter);
      },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}, Returns{&kListOf<&kKnowledgePointTrend>}));
  // Like subjects, this takes nothing from the caller: the state is its only parameter, so the
  // matrix cannot be narrowed by subject or chapter.
  r.add(command<SearchSt>(
      "quality_matrix", kMain, [](SearchState& state) { return quality_matrix_command(state); },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}, Returns{&kListOf<&kQualityCell>}));
}

}  // namespace kovrin::app
