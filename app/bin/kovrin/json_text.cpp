#include "app/bin/kovrin/json_text.hpp"

#include "base/text.hpp"

namespace kovrin::cli {
namespace {

std::optional<unsigned> read_hex4(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

}  // namespace

std::string json_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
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

std::optional<std::string> read_json_string(std::string_view s, std::size_t& pos) {
  std::size_t p = pos;
  if (p >= s.size() || s[p] != '"') return std::nullopt;
  ++p;
  std::string out;
  while (true) {
    if (p >= s.size()) return std::nullopt;
    auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') break;
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    if (++p >= s.size()) return std::nullopt;
    char e = s[p++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hi = read_hex4(s, p);
        if (!hi) return std::nullopt;
        p += 4;
        char32_t cp = *hi;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p + 1 >= s.size() || s[p] != '\\' || s[p + 1] != 'u') return std::nullopt;
          auto lo = read_hex4(s, p + 2);
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  pos = p + 1;
  return out;
}

}  // namespace kovrin::cli
