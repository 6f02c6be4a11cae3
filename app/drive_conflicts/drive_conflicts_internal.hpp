// Shared pieces of the conflict and deletion commands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/error/app_error.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app::drive_conflicts_internal {

inline constexpr std::string_view kNoLibrary = "题库尚未加载";

// Runs `body(index)` on the library index held by `state`, under its lock for the whole run,
// and answers what it answers: E-CMD-LOCK for a poisoned lock, the E-CMD-IO "题库尚未加载"
// without an index, the body's own error otherwise.
template <class F>
auto with_loaded_index(SearchState& state, F&& body) -> std::invoke_result_t<F, LibIndex&> {
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  std::optional<LibIndex>& index = **held;
  if (!index) return std::unexpected(plain_io_error(std::string(kNoLibrary)));
  return body(*index);
}

// The door's error of a text of its own: the E-CMD-IO error of a text without a code.
inline std::unexpected<AppError> io_failure(std::string text) {
  return std::unexpected(plain_io_error(std::move(text)));
}

}  // namespace kovrin::app::drive_conflicts_internal
