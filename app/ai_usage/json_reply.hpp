// Cutting the JSON out of a free model reply before the caller parses it: the reply itself when
// it starts like JSON, else the first Markdown block fenced as json, else the span from the
// first "{" to the last "}", else from the first "[" to the last "]", else the trimmed reply.
// Plain text tests, no parser: the result is only a candidate and may be empty.
//
//   kovrin::app::extract_json_from_reply("好的：\n```json\n{\"a\":1}\n```");   // {"a":1}
//
// Positions are byte positions; every marker is ASCII, so a cut never splits a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace kovrin::app {

struct FenceNotFound {
  friend bool operator==(const FenceNotFound&, const FenceNotFound&) = default;
};
struct FenceUnclosed {
  friend bool operator==(const FenceUnclosed&, const FenceUnclosed&) = default;
};
struct FenceFound {
  bool json_tagged = false;  // the four letters after the opening fence are "json" in any case
  std::string_view content;  // after the tag and the blanks, up to the closing fence
  std::size_t consumed = 0;  // bytes of the searched text up to the end of the closing fence
  friend bool operator==(const FenceFound&, const FenceFound&) = default;
};
using FenceSearch = std::variant<FenceNotFound, FenceUnclosed, FenceFound>;

// The first block fenced by "```" in `text`. After the opening fence a "json" tag (any letter
// case; of "jsonc" only the first four letters) is skipped, then spaces, tabs, CR and LF.
FenceSearch find_fenced_block(std::string_view text);

// The bytes of `text` from `start` to `end`, both included; `end` must not be before `start`.
std::string slice_bracket_span(std::string_view text, std::size_t start, std::size_t end);

// The JSON candidate of a reply (see above). Never fails.
std::string extract_json_from_reply(std::string_view reply);

}  // namespace kovrin::app
