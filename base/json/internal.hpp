// Internals of the JSON layer shared by the parser and the record codec: the text reader
// that knows its position, and the builders of the fixed error messages. Not for use
// outside base/json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace kovrin::json::internal {

using Status = std::expected<void, Error>;

// Syntax error texts.
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedSomeIdent = "expected ident";
inline constexpr std::string_view kExpectedSomeValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// What reading a whole value does with an object that repeats a key.
enum class Repeats : std::uint8_t {
  replace,  // the member keeps its first place and takes the later value
  keep,     // every member is kept (buffering for a later decode that refuses repeats)
  refuse,   // "duplicate field `k`", at the repeated key
};

// Arrays and objects nested deeper than this are refused.
inline constexpr int kNestingLimit = 127;

// A number as the reader found it: non-negative integers that fit 64 bits unsigned, negative
// ones that fit 64 bits signed, everything else (fraction, exponent, -0, too many digits) as
// floating point.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Data error messages (without position).
Error invalid_type(std::string_view unexpected, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error custom(std::string message);

// What was found, as the messages describe it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe(const Number& n);
std::string describe_string(std::string_view s);

// "1 element" / "3 elements".
std::string elements(std::size_t n);

// Position-aware reader of JSON text. Primitives mirror the steps of reading: peek at a byte,
// eat it, read a literal, a string, a number; errors carry the line and column where the
// reader stopped (`error`: after the last byte eaten, `peek_error`: at the byte peeked at).
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // The byte at the current position, or -1 at the end.
  int peek() const noexcept { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() noexcept { ++i_; }
  int next() noexcept { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  // Skips blanks, tabs, line feeds and carriage returns; returns `peek()`.
  int skip_ws() noexcept;

  Error error(std::string_view message) const;
  Error peek_error(std::string_view message) const;
  // Gives an error without position the current position.
  void fix(Error& e) const;

  // Reads the rest of a literal whose first byte was eaten.
  Status parse_ident(std::string_view rest);
  // Reads a string whose opening quote was eaten.
  Status parse_string(std::string& out);
  // Reads a number whose sign (if negative) was eaten.
  Status parse_number(bool positive, Number& out);
  // Consumes one value without building it.
  Status ignore_value();
  // Reads a whole value; `repeats` says what a repeated key of an object does.
  Status parse_any(Value& out, Repeats repeats);

  Status parse_object_colon();
  // After the elements of an array (members of an object) were read: the closing bracket.
  Status end_seq();
  Status end_map();
  // After the whole document: only white space may follow.
  Status end();

  // Steps into an array or object (the nesting limit), and back out.
  Status enter();
  void leave() noexcept { ++remaining_depth_; }

  // Before each element of an array: true when one follows, false at the closing bracket
  // (not consumed). `first` is true before the first element.
  std::expected<bool, Error> has_next_element(bool& first);
  // Before each member of an object: reads the key and gives true, or gives false at the
  // closing brace (not consumed).
  std::expected<bool, Error> next_key(bool& first, std::string& key);

  // The invalid-type error for the value at the current position, where `expected` was
  // wanted. Consumes scalars (so the error points after them), not arrays or objects.
  Error peek_invalid_type(std::string_view expected);

 private:
  Error at(std::size_t index, std::string_view message) const;
  Status parse_escape(std::string& out);
  Status ignore_escape();
  Status ignore_string();
  std::expected<std::uint16_t, Error> decode_hex_escape();
  Status parse_unicode_escape(std::string& out);
  // Lexes a number from its first digit. With `ignoring`, only its syntax is checked.
  Status lex_number(bool positive, bool ignoring, Number* out);

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = kNestingLimit + 1;
};

}  // namespace kovrin::json::internal
