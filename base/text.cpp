/*
 * Handles text as raw bytes that may or may not be valid UTF-8, and does character tests,
 * counting, trimming, line splitting, escaping and hex. Character-wise work rests on decode_utf8,
 * which takes a position, returns one code point and moves the position on. A malformed byte comes
 * back as U+FFFD with a step of exactly one byte, while a real U+FFFD takes three, and validation
 * and quoting tell the two apart by that step. The trimming and line-splitting functions return
 * views into the caller's buffer, so that buffer must outlive them.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kovrin {

// Everything up to U+0020 is settled by the first test, so U+001C to U+001F do not count as white
// space. The zero width space U+200B lies just past the last range and does not count either.
bool is_white_space(char32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Judges by the lead byte alone. Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 give 1,
// which decode_utf8 reads as malformed because ASCII has been dealt with before it asks.
std::size_t utf8_sequence_length(unsigned char b) noexcept {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// Needs `pos` below `s.size()`. It moves `pos` by at least one byte, so loops over it end on any
// input.
char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const std::size_t n = utf8_sequence_length(b0);
  if (n == 1 || pos + n > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: for E2 82 AC, n is 3, the mask is 0x0F and cp starts
  // at 2, then becomes 0x82 and 0x20AC.
  char32_t cp = b0 & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Two-byte forms need no overlong check, since the lead bytes 0xC0 and 0xC1 were already
  // refused.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

// Expects a valid code point; surrogates and values above U+10FFFF are encoded without a check.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t before = i;
    char32_t cp = decode_utf8(s, i);
    // A U+FFFD properly encoded in the text advances three bytes and is accepted.
    if (cp == 0xFFFD && i == before + 1) return false;
  }
  return true;
}

std::size_t utf8_char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decode_utf8(s, i);
  return n;
}

// The closing entry lets character k span at[k] to at[k + 1], even for the last one: "aé" gives 0,
// 1, 3, and empty text gives just 0.
std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> at;
  at.reserve(s.size() + 1);
  for (std::size_t pos = 0; pos < s.size();) {
    at.push_back(pos);
    decode_utf8(s, pos);
  }
  at.push_back(s.size());
  return at;
}

// Each malformed byte turns into its own U+FFFD, so a cut-off E2 82 becomes two of them and the
// result can be longer than the input.
std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) append_utf8(out, decode_utf8(s, pos));
  return out;
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_white_space(decode_utf8(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // The walk back stops at four bytes, the longest sequence, so a long run of stray continuation
    // bytes is not rescanned.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    std::size_t p = start;
    char32_t cp = decode_utf8(s, p);
    if (p != end) {  // not a whole character ending here: treat the last byte alone
      start = end - 1;
      cp = 0xFFFD;
    }
    if (!is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) noexcept { return trim_start(s).empty(); }

// A final line feed adds no empty last line: "a\r\n\nb\n" gives "a", "", "b". A carriage return is
// dropped only before a line feed, so an unterminated last line keeps its own.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    std::size_t end = nl;
    // Without `end > start`, an empty first line would read before the buffer.
    if (end > start && s[end - 1] == '\r') --end;
    out.push_back(s.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

std::string to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Matches are taken left to right and the inserted text is not searched again: "aa" to "b" turns
// "aaa" into "ba".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    // An empty `from` would match at every position without advancing, so the text is returned
    // unchanged.
    if (hit == std::string_view::npos || from.empty()) {
      out.append(s.substr(pos));
      return out;
    }
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
}

std::size_t line_of_offset(std::string_view s, std::size_t pos) noexcept {
  std::size_t n = 1;
  if (pos > s.size()) pos = s.size();
  for (std::size_t i = 0; i < pos; ++i)
    if (s[i] == '\n') ++n;
  return n;
}

LineIndex::LineIndex(std::string_view text) {
  for (std::size_t pos = text.find('\n'); pos != std::string_view::npos;
       pos = text.find('\n', pos + 1))
    feeds_.push_back(pos);
}

// Gives the same answer as line_of_offset by binary search. The feeds were collected in ascending
// order, and lower_bound counts those strictly before `pos`.
std::size_t LineIndex::line_of(std::size_t pos) const noexcept {
  return 1 + static_cast<std::size_t>(std::lower_bound(feeds_.begin(), feeds_.end(), pos) -
                                      feeds_.begin());
}

bool is_control(char32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string debug_quoted(std::string_view s, bool (*escaped)(char32_t), BadUtf8 bad) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8(s, pos);
    // The one-byte step marks a malformed byte, which is copied raw here; under any other mode it
    // goes on as U+FFFD.
    if (bad == BadUtf8::keep && cp == 0xFFFD && pos == start + 1) {
      out.push_back(s[start]);
      continue;
    }
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      default:
        if (!escaped(cp))
          append_utf8(out, cp);
        else if (cp == 0)
          out += "\\0";
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
  }
  out.push_back('"');
  return out;
}

// Bytes above 0x7F stay as they are, so UTF-8 sequences survive.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the shift from sign-extending, so the index stays within 0 to 15.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// An incomplete or non-hex escape stays literal, and decoding happens once: "%2541" gives "%41".
std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Repair waits until all bytes are decoded, because one character may span several escapes, as
  // in "%C3%A9".
  return lossy_utf8(bytes);
}

}  // namespace kovrin
