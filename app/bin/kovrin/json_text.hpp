// The JSON string form the subcommands use to build their one-line outputs by hand, and a
// strict reader of one JSON string literal.
//
//   std::string q = kovrin::cli::json_quote("a\"b");   // "\"a\\\"b\""
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovrin::cli {

// `s` as a JSON string literal: the double quote, backslash, line feed, carriage return and
// tab as \" \\ \n \r \t, every other character below U+0020 as \u00xx (lower-case hex),
// everything else (non-ASCII included) unchanged.
std::string json_quote(std::string_view s);

// Reads the JSON string literal that starts at s[pos] (which must be '"') and advances `pos`
// past its closing quote. None for anything that is not a well-formed literal: unescaped
// control characters, unknown escapes, bad or lone-surrogate \u escapes, a missing end. `s`
// is taken to be valid UTF-8.
std::optional<std::string> read_json_string(std::string_view s, std::size_t& pos);

}  // namespace kovrin::cli
