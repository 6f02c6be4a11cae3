#include "app/search/command_rows.hpp"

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

template <>
struct ArgReader<BrowseQuery> {
  static std::expected<BrowseQuery, std::string> read(const json::Value& v) {
    return read_browse_query(v);
  }
};
template <>
struct ContractType<BrowseQuery> {
  static constexpr const json::TypeDesc* desc = &kBrowseQueryJson.desc;
};

namespace {

using S = std::string;
using Strings = std::vector<std::string>;
using OptS = std::optional<std::string>;
using SearchSt = State<"state", SearchState, "SearchState">;
constexpr Runs kMain = Runs::main_thread;

// The sources of questions by id, as the answer gives them.
constexpr json::FieldDesc kQuestionRawFields[] = {
    shape_field("qid", contract_type<S>),
    shape_field("raw", contract_type<S>),
};
constexpr json::TypeDesc kQuestionRaw = shape("QuestionRaw", kQuestionRawFields);
constexpr json::TypeDesc kQuestionRaws{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kQuestionRaw};

}  // namespace

void register_search_commands(CommandRegistry& r) {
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
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Opt<"subject", S>, Arg<"excludeIds", Strings>, SearchSt>(
      "facets", kMain,
      [](OptS subject, Strings exclude, SearchState& state) {
        return facets_command(state, subject, exclude);
      },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"subject", S>, Opt<"chapter", S>, SearchSt>(
      "accuracy_distribution", kMain,
      [](S subject, OptS chapter, SearchState& state) {
        return accuracy_distribution_command(state, subject, chapter);
      },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"subject", S>, Opt<"chapter", S>, SearchSt>(
      "knowledge_point_aggregation", kMain,
      [](S subject, OptS chapter, SearchState& state) -> std::expected<json::Value, AppError> {
        auto rows = knowledge_point_aggregation(state, subject, chapter);
        if (!rows) return std::unexpected(std::move(rows.error()));
        return knowledge_point_stats_json(*rows);
      },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"subject", S>, Opt<"chapter", S>, SearchSt>(
      "knowledge_point_trend", kMain,
      [](S subject, OptS chapter, SearchState& state) {
        return knowledge_point_trend_command(state, subject, chapter);
      },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<SearchSt>(
      "quality_matrix", kMain, [](SearchState& state) { return quality_matrix_command(state); },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
}

}  // namespace kovrin::app
