/*
 * Turns text, numbers and times into small portable strings. The two text functions make one
 * forward pass and append to an output string: the slug works on decoded characters, the LaTeX
 * escaper on bytes. Both time formats share one conversion from seconds to calendar fields, so
 * they cannot disagree about the instant.
 */
#include "src/slug.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kovrin {

std::string slugify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_dash = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8(text, pos);
    // Zero marks a character that is not kept; no kept character has that value.
    char c = 0;
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9')) {
      c = static_cast<char>(cp);
    } else if (cp >= U'A' && cp <= U'Z') {
      c = static_cast<char>(cp - U'A' + U'a');
    }
    if (c == 0) {
      pending_dash = true;
      continue;
    }
    // A dash is only written between two kept characters, so none leads, trails or doubles.
    if (pending_dash && !out.empty()) out.push_back('-');
    pending_dash = false;
    out.push_back(c);
  }
  return out;
}

std::string to_base36(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The largest 64-bit value takes 13 digits in base 36, so 16 bytes suffice. Digits are filled in
  // from the end because the lowest comes out first.
  char buf[16];
  std::size_t i = sizeof buf;
  // The body runs once even for 0, which gives "0" instead of an empty string.
  do {
    buf[--i] = kDigits[n % 36];
    n /= 36;
  } while (n != 0);
  return std::string(buf + i, sizeof buf - i);
}

std::string escape_latex_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          out += "\\\\";
          ++i;
        }
        break;  // a lone carriage return is dropped
      case '\n':
        out += "\\\\";
        break;
      case '\t':
        out.push_back('\t');
        break;
      case '#':
      case '$':
      case '%':
      case '&':
      case '_':
      case '{':
      case '}':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\\':
        // The empty braces end the command name, so a letter or space that follows is not absorbed
        // by it.
        out += "\\textbackslash{}";
        break;
      case '^':
        out += "\\textasciicircum{}";
        break;
      case '~':
        out += "\\textasciitilde{}";
        break;
      default:
        // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char is
        // signed, and would be dropped.
        if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
        break;
    }
  }
  return out;
}

namespace {

struct UtcParts {
  std::uint64_t year;
  unsigned month, day, hour, minute, second;
};

// Days-to-civil on the proleptic Gregorian calendar, with years starting in March so that
// the leap day is the last day of its year. Unsigned arithmetic suffices: inputs are never
// before 1970.
UtcParts utc_parts(std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t rem = seconds % 86400;
  // Moves day 0 from 1970-01-01 to 0000-03-01. For input 0, z = 719468 gives era 4, yoe 369, doy
  // 306 and mp 10, which is 1 January, and the year is 369 + 1600 + 1 = 1970.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // Five months from March hold 153 days, so this maps the day to a month counted from March = 0.
  const std::uint64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, so they need one more.
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem % 3600 / 60),
          static_cast<unsigned>(rem % 60)};
}

}  // namespace

std::string format_rfc3339_utc(std::uint64_t seconds) {
  const UtcParts p = utc_parts(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

std::string format_compact_utc(std::uint64_t seconds) {
  const UtcParts p = utc_parts(seconds);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", p.year, p.month, p.day, p.hour, p.minute,
                     p.second);
}

}  // namespace kovrin
