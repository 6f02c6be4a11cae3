#include "base/uuid.hpp"

#include <fmt/format.h>

#include "base/random.hpp"

namespace kovrin {
namespace {

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view s) noexcept {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

std::string new_uuid_v4() {
  std::string b = os_random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
  }
  return out;
}

bool is_uuid_text(std::string_view s) noexcept {
  if (s.size() == 32) {
    for (char c : s)
      if (!is_hex(c)) return false;
    return true;
  }
  if (s.size() == 36) return is_hyphenated_uuid(s);
  if (s.size() == 38)
    return s.front() == '{' && s.back() == '}' && is_hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45) return s.starts_with("urn:uuid:") && is_hyphenated_uuid(s.substr(9));
  return false;
}

}  // namespace kovrin
