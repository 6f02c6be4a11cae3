// The frame every search and statistics command runs its body in, on the open index that the
// last scan or index rebuild left in SearchState.
//
//   kovrin::app::SearchState state;                      // registered once at start-up
//   auto ids = kovrin::app::with_open_index(state, [&](kovrin::app::LibIndex& index) {
//     return kovrin::app::search_questions(index, query);  // expected<T, std::string>
//   });
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {

// The failure text of a command that finds no open index.
inline constexpr std::string_view kIndexNotLoaded = "题库尚未加载";

// Locks `state`, runs `body(LibIndex&)` on the held index and releases the lock before
// returning, so callers build their reply outside it. `body` returns std::expected<T,
// std::string>. Fails with the E-CMD-LOCK error of a poisoned lock, with E-CMD-IO "题库尚未加载"
// when no index is held, or with the plain E-CMD-IO error of the body's failure text (the
// index answers SQLite's own words, which carry no code of ours).
template <class F>
auto with_open_index(SearchState& state, F&& body)
    -> std::expected<typename std::invoke_result_t<F&, LibIndex&>::value_type, AppError> {
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  std::optional<LibIndex>& slot = **held;
  if (!slot) return std::unexpected(plain_io_error(std::string(kIndexNotLoaded)));
  auto result = body(*slot);
  if (!result) return std::unexpected(plain_io_error(std::move(result.error())));
  return std::move(*result);
}

}  // namespace kovrin::app
