// UTF-8 and Unicode White_Space helpers shared by every layer.
//
//   std::string_view t = kovrin::trim("\u3000 题目 ");   // "题目"
//
// White space here is exactly the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// U+200B and U+FEFF are not white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin {

// True when `cp` has the Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// Decodes the UTF-8 sequence that starts at `pos`. Returns the code point and advances `pos`
// past it; an invalid or truncated sequence yields U+FFFD and advances by one byte.
char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept;

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Byte length of the UTF-8 sequence introduced by lead byte `b` (1 for invalid leads).
std::size_t utf8_sequence_length(unsigned char b) noexcept;

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// Number of Unicode scalar values in valid UTF-8 `s` (invalid bytes count one each).
std::size_t utf8_char_count(std::string_view s) noexcept;

// Byte offset where each character of `s` starts (an invalid byte is a character of its own),
// then s.size().
std::vector<std::size_t> char_offsets(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Removes White_Space at both ends / at the start / at the end. Views into the input.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// True when `s` holds only White_Space (or nothing).
bool is_blank(std::string_view s) noexcept;

// True when `s` holds at least one character that is not White_Space.
inline bool has_non_white_space(std::string_view s) noexcept { return !is_blank(s); }

// Splits at line feeds; a carriage return right before a line feed is dropped. The last line
// is included only when it is not empty (a text ending in "\n" has no extra empty line).
std::vector<std::string_view> split_lines(std::string_view s);

// `s` with every CR LF pair and every lone CR written as LF.
std::string to_lf(std::string_view s);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// 1-based line number of byte offset `pos`: 1 plus the line feeds before it.
std::size_t line_of_offset(std::string_view s, std::size_t pos) noexcept;

// Line numbers of many offsets into one text: the line feeds are found once, and each lookup
// is a binary search, where line_of_offset counts from the start every time.
//
//   const kovrin::LineIndex lines(text);
//   std::size_t n = lines.line_of(pos);   // as line_of_offset(text, pos)
class LineIndex {
 public:
  LineIndex() = default;  // of the empty text
  explicit LineIndex(std::string_view text);

  // 1 plus the line feeds before `pos`; an offset past the end counts every line feed.
  std::size_t line_of(std::size_t pos) const noexcept;

 private:
  std::vector<std::size_t> feeds_;  // offsets of the line feeds, ascending
};

// `s` without every trailing "/" (a text of slashes only gives the empty text).
inline std::string_view without_trailing_slashes(std::string_view s) noexcept {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

inline bool starts_with(std::string_view s, std::string_view p) noexcept {
  return s.substr(0, p.size()) == p;
}
inline bool ends_with(std::string_view s, std::string_view p) noexcept {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The UTF-8 byte-order mark, EF BB BF (U+FEFF).
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// `s` without its leading byte-order mark, when it starts with one; a second mark stays.
inline std::string_view strip_utf8_bom(std::string_view s) noexcept {
  return starts_with(s, kUtf8Bom) ? s.substr(kUtf8Bom.size()) : s;
}

// True for the control characters (general category Cc): U+0000..U+001F, U+007F..U+009F.
bool is_control(char32_t cp) noexcept;

// What debug_quoted does with a byte that does not start a UTF-8 character.
enum class BadUtf8 : std::uint8_t {
  replace,  // writes U+FFFD in its place
  keep,     // writes the byte itself
};

// `s` in double quotes the way a debug form shows a string: \" \\ \t \r \n always; every
// other character for which `escaped` holds as \0 (U+0000) or \u{hex} (lower-case, no
// padding); everything else as itself.
//
//   debug_quoted("a\"\x01")   // "\"a\\\"\\u{1}\""
std::string debug_quoted(std::string_view s, bool (*escaped)(char32_t) = is_control,
                         BadUtf8 bad = BadUtf8::replace);

// ASCII-only case folding helpers.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// "%XX" decoded byte by byte, once (a "%" not followed by two hexadecimal digits stays, and so
// does "+"), then read as UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode_lossy(std::string_view text);

// Every byte as two lower-case hexadecimal digits ("\x01\xab" gives "01ab").
std::string lower_hex(std::string_view bytes);

}  // namespace kovrin
