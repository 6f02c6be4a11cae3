/*
 * Quotes a string in one pass over its bytes, so UTF-8 sequences are copied as they are and their
 * validity is not checked.
 */
#include "app/bin/kovrin/json_text.hpp"

#include "base/text.hpp"

namespace kovrin::cli {

std::string json_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would wrongly pass the `< 0x20`
    // test.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kovrin::cli
