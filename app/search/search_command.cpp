/*
 * Runs a search on the state's open index and replies with the ids as a JSON array, reporting the
 * elapsed time as telemetry on the way.
 */
#include "app/search/search_command.hpp"

#include <utility>

#include "app/search/query_builder.hpp"
#include "base/telemetry.hpp"

namespace kovrin::app {

std::uint64_t elapsed_whole_ms(std::chrono::steady_clock::time_point start,
                               std::chrono::steady_clock::time_point end) noexcept {
  // A negative count would wrap to a huge unsigned value; otherwise the cast truncates, so 1999 µs
  // gives 1.
  if (end < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

std::expected<json::Value, AppError> search_command(SearchState& state, const BrowseQuery& query) {
  const auto started = std::chrono::steady_clock::now();
  auto ids =
      with_open_index(state, [&](LibIndex& index) { return search_questions(index, query); });
  const std::uint64_t ms = elapsed_whole_ms(started, std::chrono::steady_clock::now());
  // Sent before the error check, so failed searches are timed too.
  emit_telemetry_event("perf.search.record", json::Object{{"durationMs", ms}});
  if (!ids) return std::unexpected(std::move(ids.error()));
  json::Array reply;
  reply.reserve(ids->size());
  for (std::string& id : *ids) reply.emplace_back(std::move(id));
  return json::Value(std::move(reply));
}

}  // namespace kovrin::app
