// The `search` command of the library browser: runs one BrowseQuery on the open index and
// replies with the matching question ids; every run is timed and recorded as the performance
// sample "perf.search.record".
//
//   auto reply = kovrin::app::search_command(state, query);   // ["q-1","q-7"] or an AppError
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include "app/error/app_error.hpp"
#include "app/search/browse_query.hpp"
#include "app/search/command_frame.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Whole milliseconds from `start` to `end`; 0 when `end` is earlier.
std::uint64_t elapsed_whole_ms(std::chrono::steady_clock::time_point start,
                               std::chrono::steady_clock::time_point end) noexcept;

// The command body. Holds `state`'s lock for the whole query (the measured time includes the
// wait for it) and replies with a JSON array of id strings in search order. Fails with the
// E-CMD-LOCK error of a poisoned lock, E-CMD-IO "题库尚未加载" without an open index, or
// app_error_from_message of the query's database message. Every outcome emits
// "perf.search.record" with {"durationMs": n} after the lock is released.
std::expected<json::Value, AppError> search_command(SearchState& state, const BrowseQuery& query);

}  // namespace kovrin::app
