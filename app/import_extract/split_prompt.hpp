// The pieces of one window's AI split that need no AI: the prompt, the output limit and
// where a window whose reply was cut off is cut in two.
//
//   auto [system, user] = kovrin::app::build_split_system_prompt(window_text);
//
// All pure and safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/ai/provider.hpp"

namespace kovrin::app {

// The fixed system prompt and the user message: the window between "<<<待处理内容开始>>>"
// and "<<<待处理内容结束>>>". A marker string inside the window gets a zero-width space after
// its "<<<", so the window's own text can never end the frame early.
std::pair<std::string, std::string> build_split_system_prompt(std::string_view window_text);

// 4096 for a half of a bisection; else 1024 per expected question (saturating), within
// 2048..4096, and 4096 for the MiMo window model with an estimate and 200 or more characters.
std::uint32_t window_max_tokens(std::uint64_t expected_count, bool sub_window,
                                const Provider& provider, std::string_view model,
                                std::string_view window_text);

// The cut of a truncated window: the question-number line start nearest half its byte length
// (the earlier of two equally near), else the line start after a line feed nearest to it;
// strictly inside the text. None when there is no such position.
std::optional<std::size_t> bisection_cut_offset(std::string_view window_text);

}  // namespace kovrin::app
