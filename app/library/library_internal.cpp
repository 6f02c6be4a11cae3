/*
 * Swaps forbidden name characters for a given one, reading the name one code point at a time and
 * testing each.
 */
#include "app/library/library_internal.hpp"

#include "base/text.hpp"

namespace kovrin::app::library_internal {

bool is_forbidden_name_char(char32_t c) noexcept {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c < 0x20 || (c >= 0x7f && c <= 0x9f);
  }
}

std::string replace_forbidden_name_chars(std::string_view name, char with) {
  std::string out;
  out.reserve(name.size() + 8);
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    // Decoding moves `pos` past the character, so start..pos spans its original bytes; "a:b" with
    // '_' becomes "a_b".
    if (is_forbidden_name_char(decode_utf8(name, pos)))
      out += with;
    else
      out.append(name.substr(start, pos - start));
  }
  return out;
}

}  // namespace kovrin::app::library_internal
