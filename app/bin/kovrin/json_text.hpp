// The JSON string form the subcommands use to build their one-line outputs by hand.
//
//   std::string q = kovrin::cli::json_quote("a\"b");   // "\"a\\\"b\""
#pragma once

#include <string>
#include <string_view>

namespace kovrin::cli {

// `s` as a JSON string literal: the double quote, backslash, line feed, carriage return and
// tab as \" \\ \n \r \t, every other character below U+0020 as \u00xx (lower-case hex),
// everything else (non-ASCII included) unchanged.
std::string json_quote(std::string_view s);

}  // namespace kovrin::cli
