/*
 * Opens the library's index, turns a subject search into one or several question searches, and
 * loads the sources of the ids found. The searches share one query object in which only subject
 * and limit change. Ids gather in a single list and the sources are read once at the end, so any
 * failing step returns its message and no partial answer.
 */
#include "app/search/subject_search.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "app/index/lib_db.hpp"
#include "app/search/browse_query.hpp"
#include "app/search/facets.hpp"
#include "app/search/query_builder.hpp"

namespace kovrin::app {

std::expected<std::vector<QuestionRaw>, std::string> search_by_subject(
    const std::filesystem::path& root, const SubjectSearchRequest& request) {
  auto index = open_library_index(root);
  if (!index) return std::unexpected("打开题库索引失败：" + index.error().message);

  const std::uint64_t wanted =
      std::min(request.limit.value_or(kSubjectSearchDefaultLimit), kSubjectSearchMaxLimit);
  BrowseQuery query;
  query.query = request.query;
  query.type_filter = request.type_filter;
  query.sel_kind = "all";
  const auto search =
      [&](std::optional<std::string> subject,
          std::uint64_t limit) -> std::expected<std::vector<std::string>, std::string> {
    query.subject = std::move(subject);
    query.limit = limit;
    auto ids = search_questions(*index, query);
    if (!ids) return std::unexpected("搜索失败：" + ids.error());
    return ids;
  };

  std::vector<std::string> hits;
  if (request.subject) {
    auto ids = search(request.subject, wanted);
    if (!ids) return std::unexpected(std::move(ids.error()));
    hits = std::move(*ids);
  } else {
    auto subjects = subject_counts(*index);
    if (!subjects) return std::unexpected("获取学科列表失败：" + subjects.error());
    std::uint64_t remaining = wanted;
    const std::size_t walked = std::min(subjects->size(), kSubjectSearchMaxSubjects);
    for (std::size_t i = 0; i < walked && remaining > 0; ++i) {
      auto ids = search((*subjects)[i].name, remaining);
      if (!ids) return std::unexpected(std::move(ids.error()));
      // The min keeps the unsigned count from wrapping if a search returns more than asked. With 4
      // wanted and 3 found in the first subject, the next is searched with a limit of 1, and the
      // loop ends at 0.
      remaining -= std::min<std::uint64_t>(remaining, ids->size());
      hits.insert(hits.end(), std::make_move_iterator(ids->begin()),
                  std::make_move_iterator(ids->end()));
    }
  }

  auto raws = load_question_raws(*index, hits);
  if (!raws) return std::unexpected("取题正文失败：" + raws.error());
  return std::move(*raws);
}

}  // namespace kovrin::app
