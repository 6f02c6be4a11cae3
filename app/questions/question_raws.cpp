/*
 * Fetches the stored sources of the asked ids, then walks the request, not the result, to give
 * order and repeats back.
 */
#include "app/questions/question_raws.hpp"

#include <utility>

#include "app/index/queries.hpp"

namespace kovrin::app {

std::expected<std::vector<QuestionRaw>, std::string> load_question_raws(
    LibIndex& index, std::span<const std::string> ids) {
  std::vector<QuestionRaw> out;
  if (ids.empty()) return out;
  auto found = fetch_question_raws(index, ids);
  if (!found) return std::unexpected(std::move(found.error().message));
  // Copied, not moved: a repeated id reads the same entry again.
  for (const std::string& id : ids)
    if (auto it = found->find(id); it != found->end()) out.push_back({id, it->second});
  return out;
}

}  // namespace kovrin::app
