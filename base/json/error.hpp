// Errors of the JSON layer.
//
//   auto r = kovrin::json::parse(text);
//   if (!r) log(r.error().text());   // "expected value at line 1 column 1"
//
// A reading error is a message plus, when the input was JSON text, the line and column where
// the reader stopped (1-based line, column counted in bytes from the start of the line). The
// messages are fixed wording that reaches users and logs; callers show `text()` unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace kovrin::json {

struct Error {
  std::string message;
  // 0 when the error has no position (decoding an already parsed value).
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const noexcept { return line != 0; }

  // The message, followed by " at line L column C" when the error has a position.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// A value that has no JSON form (a floating-point number that is not finite, a tagged
// variant whose content cannot stand inside the tag's object).
struct WriteError {
  std::string message;

  friend bool operator==(const WriteError&, const WriteError&) = default;
};

}  // namespace kovrin::json
