#include "app/library/library_internal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/random.hpp"
#include "base/text.hpp"

namespace kovrin::app::library_internal {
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

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string errno_text(int err) { return std::generic_category().message(err); }

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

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
    if (is_forbidden_name_char(decode_utf8(name, pos)))
      out += with;
    else
      out.append(name.substr(start, pos - start));
  }
  return out;
}

}  // namespace kovrin::app::library_internal
