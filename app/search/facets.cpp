#include "app/search/facets.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "app/index/row_sets.hpp"
#include "app/index/search_queries.hpp"
#include "app/search/query_builder.hpp"

namespace kovrin::app {

std::expected<std::vector<NameCount>, std::string> subject_counts(LibIndex& index) {
  auto counts = live_subject_counts(index);
  if (!counts) return std::unexpected(std::move(counts.error().message));
  std::vector<NameCount> out;
  out.reserve(counts->size());
  for (auto& [name, count] : *counts) out.push_back({std::move(name), count});
  return out;
}

std::expected<std::vector<std::string>, SubjectOrderFailure> search_in_subject_order(
    LibIndex& index, BrowseQuery query) {
  const auto failed = [](bool listing, std::string message) {
    return std::unexpected(SubjectOrderFailure{listing, std::move(message)});
  };
  auto twins = library_has_twins(index);
  if (!twins) return failed(false, std::move(twins.error().message));
  std::vector<std::string> ids;
  // A limit counts each subject's rows apart, and the relevance and random orders may break
  // ties differently in a search of fewer rows.
  const bool apart =
      *twins || query.limit || query.sel_kind == "random" || query.sort == "relevance";
  if (apart) {
    auto counts = subject_counts(index);
    if (!counts) return failed(true, std::move(counts.error()));
    // A file holding one id twice may hold it under two subjects; a word-table match of one
    // row then selects the other too, but in that subject's search only when the subject has
    // a word-table match of its own. Each subject is searched by itself.
    for (const NameCount& nc : *counts) {
      query.subject = nc.name;
      auto found = search_questions(index, query);
      if (!found) return failed(false, std::move(found.error()));
      ids.insert(ids.end(), std::make_move_iterator(found->begin()),
                 std::make_move_iterator(found->end()));
    }
    return ids;
  }
  // Otherwise a subject's search selects exactly the rows of that subject that the search over
  // every subject selects, in the same order: one search, split by subject. (A word whose
  // word-table pre-check fails for the subject matches no row of it in the word table.)
  query.subject.reset();
  auto found = search_questions_with_subjects(index, query);
  if (!found) return failed(false, std::move(found.error()));
  // No subject has a row then: the subjects need not be listed (on a large library that costs
  // more than a search finding nothing).
  if (found->empty()) return ids;
  auto counts = subject_counts(index);
  if (!counts) return failed(true, std::move(counts.error()));
  std::map<std::string, std::vector<std::string>> by_subject;
  for (SubjectHit& hit : *found) by_subject[std::move(hit.subject)].push_back(std::move(hit.qid));
  for (const NameCount& nc : *counts) {
    auto it = by_subject.find(nc.name);
    if (it == by_subject.end()) continue;
    ids.insert(ids.end(), std::make_move_iterator(it->second.begin()),
               std::make_move_iterator(it->second.end()));
  }
  return ids;
}

std::vector<NameCount> sorted_name_counts(const std::map<std::string, std::int64_t>& counts) {
  std::vector<NameCount> out;
  out.reserve(counts.size());
  for (const auto& [name, count] : counts) out.push_back({name, count});
  // The map is already in byte order of names; a stable sort keeps it among equal counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const NameCount& a, const NameCount& b) { return a.count > b.count; });
  return out;
}

std::expected<FacetsResult, std::string> compute_facets(LibIndex& index,
                                                        const std::optional<std::string>& subject,
                                                        std::span<const std::string> exclude_ids) {
  return compute_facets_over(index, FacetTable::RowTable, subject, exclude_ids);
}

std::expected<FacetsResult, std::string> compute_facets_over(
    LibIndex& index, FacetTable table, const std::optional<std::string>& subject,
    std::span<const std::string> exclude_ids) {
  if (auto refused = exclude_ids_refusal(exclude_ids.size()))
    return std::unexpected(std::move(*refused));
  auto tallies = facet_tallies(index, table, subject, exclude_ids);
  if (!tallies) return std::unexpected(std::move(tallies.error().message));
  FacetsResult result;
  result.chapters.reserve(tallies->chapters.size());
  for (auto& [path, count] : tallies->chapters) result.chapters.push_back({std::move(path), count});
  result.tags = sorted_name_counts(tallies->tags);
  result.sources = sorted_name_counts(tallies->sources);
  result.points = sorted_name_counts(tallies->points);
  result.counts.all = tallies->all;
  result.counts.unchaptered = tallies->unchaptered;
  result.counts.untagged = tallies->untagged;
  result.counts.trash = tallies->trash;
  return result;
}

json::Value name_counts_json(const std::vector<NameCount>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const NameCount& nc : list)
    out.emplace_back(json::Object{{"name", nc.name}, {"count", nc.count}});
  return out;
}

json::Value facets_result_json(const FacetsResult& r) {
  json::Array chapters;
  chapters.reserve(r.chapters.size());
  for (const FacetCount& fc : r.chapters)
    chapters.emplace_back(json::Object{{"path", fc.path}, {"count", fc.count}});
  return json::Object{
      {"chapters", std::move(chapters)},
      {"tags", name_counts_json(r.tags)},
      {"sources", name_counts_json(r.sources)},
      {"points", name_counts_json(r.points)},
      {"counts", json::Object{{"all", r.counts.all},
                              {"unchaptered", r.counts.unchaptered},
                              {"untagged", r.counts.untagged},
                              {"trash", r.counts.trash}}},
  };
}

std::expected<json::Value, AppError> subjects_command(SearchState& state) {
  auto list = with_open_index(state, [](LibIndex& index) { return subject_counts(index); });
  if (!list) return std::unexpected(std::move(list.error()));
  return name_counts_json(*list);
}

std::expected<json::Value, AppError> facets_command(SearchState& state,
                                                    const std::optional<std::string>& subject,
                                                    const std::vector<std::string>& exclude_ids) {
  auto result = with_open_index(
      state, [&](LibIndex& index) { return compute_facets(index, subject, exclude_ids); });
  if (!result) return std::unexpected(std::move(result.error()));
  return facets_result_json(*result);
}

}  // namespace kovrin::app
