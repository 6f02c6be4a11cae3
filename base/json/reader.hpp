// The JSON reader: one whole document of JSON text to a value tree.
//
//   auto v = kovrin::json::parse(R"({"paper": "A4", "sealline": true})");
//   if (!v) return fail(v.error().text());   // e.g. "trailing characters at line 1 column 9"
//
// The reader takes exactly the JSON grammar: white space is blank, tab, line feed and carriage
// return only (a byte order mark is refused like any other stray character); strings must be
// valid UTF-8 without raw control characters; \u escapes must pair surrogates; nothing but
// white space may follow the value. Arrays and objects nested deeper than 127 levels fail with
// "recursion limit exceeded". An object that repeats a key keeps the member in its first place
// with the last value (records refuse repeated keys; see codec.hpp), unless the caller asks
// for a refusal: then the first repeat anywhere in the document fails with
// "duplicate field `k`" at that key, as a record's reader says it. A caller that reads only
// some keys of a reply, and must refuse only those given twice, asks for every member to be
// kept: the object then holds each repeat as a member of its own, in the order read, and
// `find` gives the first.
//
// Errors carry the position where reading stopped: the line from 1, and the column as the
// number of bytes of that line up to and including the byte where reading stopped (0 when it
// stopped before the line's first byte), as in "EOF while parsing a list at line 1 column 1".
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace kovrin::json {

// What the reader does with an object that repeats a key.
enum class RepeatedKey : std::uint8_t {
  last_value,  // the member stays in its first place and takes the last value
  refuse,      // the read fails
  keep_all,    // every member is kept, repeats included
};

// Parses `text` as one JSON document.
//
//   auto args = kovrin::json::parse(R"({"a":1,"a":2})", kovrin::json::RepeatedKey::refuse);
//   // args.error().text() == "duplicate field `a` at line 1 column 10"
std::expected<Value, Error> parse(std::string_view text,
                                  RepeatedKey repeated = RepeatedKey::last_value);

}  // namespace kovrin::json
