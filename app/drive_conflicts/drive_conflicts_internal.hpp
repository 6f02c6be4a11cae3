// Shared pieces of the conflict and deletion commands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/error/app_error.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app::drive_conflicts_internal {

inline constexpr std::string_view kNoLibrary = "题库尚未加载";

// Runs `body(index)` on the library index held by `state`, under its lock for the whole run:
// E-CMD-LOCK for a poisoned lock, "题库尚未加载" without an index, and every failure text of
// the body through app_error_from_message.
template <class F>
auto with_loaded_index(SearchState& state, F&& body)
    -> std::expected<typename std::invoke_result_t<F, LibIndex&>::value_type, AppError> {
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  std::optional<LibIndex>& index = **held;
  if (!index) return std::unexpected(app_error_from_message(std::string(kNoLibrary)));
  auto done = body(*index);
  if (!done) return std::unexpected(app_error_from_message(std::move(done.error())));
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    return {};
  } else {
    return std::move(*done);
  }
}

}  // namespace kovrin::app::drive_conflicts_internal
