/*
 * Checks an address entered for web import and rebuilds it in the normal form of the URL Standard.
 * The entry point trims the text, demands http or https, has the parser split and rewrite it, and
 * then tests the rewritten hostname for local addresses. A bracketed host goes to the IPv6 parser;
 * other hosts are percent-decoded and converted by IDNA first, and those ending in a number are
 * then read as IPv4. Inner functions return plain string reasons, which the entry point wraps in
 * the web import's error. The one state kept between calls is an IDNA handle per thread.
 */
#include "app/import_web/web_url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/net_guard/address_guard.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The percent-encode sets of the URL Standard, for one byte of the UTF-8 text.
enum class EncodeSet { fragment, query, special_query, path, userinfo };

// The sets build on each other: special_query and path extend query, and userinfo extends path,
// while fragment stands apart and lets "#" through. "%" is in none of them, so an escape already
// in the input, such as "%20", is not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and everything past "~"
  switch (set) {
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      // Escapes go byte by byte, so "题", which is E9 A2 98 in UTF-8, becomes "%E9%A2%98".
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands, so "%zz" and a trailing "%4"
    // survive. Decoding can yield invalid UTF-8, which is why parse_url_host repairs the result
    // before IDNA.
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// IPv4 number: decimal, "0x" hex or leading-zero octal. Nullopt for a part that is not one.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A lone "0" keeps radix 10, since both prefixes need at least two
  // characters.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap is 2^40 - 1: above the largest limit of 2^32 in parse_ipv4, yet low enough that the
    // next multiplication by 16 fits in 64 bits.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: already out of range
  }
  return value;
}

// Returns at least one part even for an empty string, so callers may use back() directly. A
// trailing dot gives an empty last part: "a.b." becomes "a", "b" and "". The parts are views into
// s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string("IPv4 地址的段数超过 4"));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected(fmt::format("IPv4 地址段无效：{}", p));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::string("IPv4 地址段超过 255"));
  // The last part fills the bytes that the earlier ones leave. "127.1" has two parts, so its last
  // may go up to 2^24 - 1, and 1 + (127 << 24) prints as 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string("IPv4 地址超出范围"));
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                     ipv4 & 0xFF);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  auto fail = [] { return std::unexpected(std::string("IPv6 地址无效")); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Past the end this yields NUL, which is no hex digit, dot or colon, so looking one character
  // ahead stays within bounds.
  auto c = [&](std::size_t at) -> char { return at < in.size() ? in[at] : '\0'; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return fail();
    p += 2;
    // The "::" takes up one piece itself, and compress marks the index just after it.
    compress = ++piece;
  }
  while (p < in.size()) {
    // Keeps the writes below inside the array: with eight pieces used, anything further is an
    // error.
    if (piece == 8) return fail();
    if (c(p) == ':') {
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_ascii_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.' && p < in.size()) {
      if (length == 0) return fail();
      // The digits just read as hex are really the first decimal number of a dotted tail, so go
      // back and read them again. The tail fills two pieces and can therefore start at index 6 at
      // the latest.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_ascii_digit(c(p)) || p >= in.size()) return fail();
        while (p < in.size() && is_ascii_digit(c(p))) {
          unsigned number = static_cast<unsigned>(c(p) - '0');
          // No value yet is different from 0: a digit after a leading 0 is refused, so "0" passes
          // and "01" fails.
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail();
          ++p;
        }
        // Two numbers share a 16-bit piece, high byte first: "1.2" gives 0x0102. The index moves
        // on after the second and fourth number.
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(piece)] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (c(p) == ':' && p < in.size()) {
      ++p;
      // A single trailing colon, as in "1:", is an error. In "1::" the second colon is left for
      // the next round, which records it as the gap.
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, starting with the last. For "::1", piece is 2 and
    // compress is 1, so one swap exchanges address[1] with address[7] and leaves zeros in between.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece written earlier has already added its ":", so one more completes the "::"; at
      // index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Applied to the decoded and converted name, so an escaped delimiter counts too: "a%2Fb" becomes
// "a/b" and is refused for its slash.
bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

struct IdnaDeleter {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// UTS #46 ToASCII as the URL Standard's "domain to ASCII" runs it (not strict): hyphen rules
// and DNS lengths are not checked, bidi and joiner rules are, processing is nontransitional.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII names are just lowercased. A name with an "xn--" label is ASCII as well, but its
  // encoded form still has to be checked by ICU.
  bool plain = true;
  for (char ch : domain)
    if (static_cast<unsigned char>(ch) >= 0x80) plain = false;
  if (plain) {
    std::string lower = ascii_lower(domain);
    bool punycode = false;
    for (auto label : split_dots(lower))
      if (label.starts_with("xn--")) punycode = true;
    if (!punycode) return lower;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call that needs it in each thread, then reused. If opening fails the
  // handle stays null, and later calls on that thread fail at the check below.
  static thread_local std::unique_ptr<UIDNA, IdnaDeleter> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status));
  if (!idna) return std::unexpected(std::string("国际化域名转换不可用"));
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when status already holds a failure, so the overflow from the
    // first attempt must be cleared.
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the length needed; the extra byte leaves room for the terminator.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::unexpected(std::string("国际化域名转换失败"));
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Faults in the name itself are reported in info.errors and not in status, so both have to be
    // checked.
    if ((info.errors & ~kIgnored) != 0)
      return std::unexpected(fmt::format("国际化域名无效：{}", domain));
    out.resize(static_cast<std::size_t>(n));
    // Mapping can delete characters: a host made of U+00AD alone ends up empty, and the
    // empty-label error is among those ignored above.
    if (out.empty()) return std::unexpected(std::string("主机名为空"));
    return out;
  }
  return std::unexpected(std::string("国际化域名转换失败"));
}

// Paths are not percent-decoded, so the escaped spellings of a dot must be recognised here:
// "/a/%2E%2e/b" ends up as "/b".
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// The path of a special address (from its first "/" or "\" up to "?" or "#"), serialised.
std::string serialise_path(std::string_view raw) {
  std::vector<std::string> segments;
  if (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = raw.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    std::string_view seg = raw.substr(start, last ? raw.npos : end - start);
    // Going up stops at the root: "/a/b/../c" gives "/a/c" and "/../x" gives "/x". A dot segment
    // at the very end leaves an empty segment behind, which keeps the closing slash: "/a/b/.."
    // gives "/a/".
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, seg, EncodeSet::path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Expects text already in lower case. The length returned excludes the colon, which the caller
// skips itself.
std::optional<std::size_t> scheme_length(std::string_view lower) {
  if (lower.starts_with("http:")) return 4;
  if (lower.starts_with("https:")) return 5;
  return std::nullopt;
}

}  // namespace

AppError web_fetch_failure(std::string_view detail) {
  return known_code_error(kWebFetchCode, std::string(detail));
}

namespace internal {

std::expected<std::string, std::string> parse_url_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2)
      return std::unexpected(std::string("IPv6 地址缺少右方括号"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = lossy_utf8(percent_decode_bytes(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  for (char ch : *ascii)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(ch)))
      return std::unexpected(fmt::format("主机名含非法字符：{}", *ascii));
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return *ascii;
}

std::expected<CheckedWebUrl, std::string> parse_special_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
  std::string input;
  {
    std::string valid = lossy_utf8(text);
    std::string_view v = valid;
    while (!v.empty() && is_c0_or_space(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && is_c0_or_space(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    for (char c : v)
      if (!is_tab_or_newline(c)) input += c;
  }
  // The lowered copy serves the scheme alone. The rest is cut from input at the same offset,
  // because case must be kept in paths and queries.
  const std::string lower = ascii_lower(input);
  auto scheme_len = scheme_length(lower);
  if (!scheme_len) return std::unexpected(std::string("只能读取 http 和 https 链接"));
  CheckedWebUrl url;
  url.scheme = lower.substr(0, *scheme_len);
  std::string_view rest = std::string_view(input).substr(*scheme_len + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // A backslash ends the authority just as a slash does, and serialise_path later writes it as
  // "/".
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  std::string userinfo;
  // The last "@" ends the user info: "a@b@h" has the user "a%40b" and the host "h". Splitting at
  // the first would leave "b@h" as the host.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    std::string user, password;
    // Here the first ":" splits, so further ones belong to the password and become "%3A".
    const std::size_t colon = info.find(':');
    append_encoded(user, info.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos)
      append_encoded(password, info.substr(colon + 1), EncodeSet::userinfo);
    // An empty password loses its colon, so "u:@h" is written "u@h", and ":@h" leaves no user info
    // at all.
    if (!user.empty() || !password.empty())
      userinfo = user + (password.empty() ? "" : ":" + password) + "@";
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(std::string("“@” 之后缺少主机名"));
  }
  // A ":" outside the brackets of an IPv6 literal starts the port.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::unexpected(std::string("主机名为空"));
  auto host = parse_url_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.hostname = *host;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_ascii_digit(c)) return std::unexpected(fmt::format("端口无效：{}", port));
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so value is at most 65535 before the next multiplication and
      // cannot wrap.
      if (value > 65535) return std::unexpected(fmt::format("端口超出范围：{}", port));
    }
    const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
    if (!port.empty() && value != default_port) url.port = std::to_string(value);
  }

  std::string_view path = after.substr(0, after.find_first_of("?#"));
  std::string_view tail = after.substr(path.size());
  url.href =
      url.scheme + "://" + userinfo + url.hostname + (url.port.empty() ? "" : ":" + url.port);
  url.href += serialise_path(path);
  if (!tail.empty() && tail.front() == '?') {
    // In "?a=1#b" the "#" is at index 4, so the query is the 3 characters "a=1".
    std::string_view query =
        tail.substr(1, tail.find('#') == tail.npos ? tail.npos : tail.find('#') - 1);
    url.href += "?";
    append_encoded(url.href, query, EncodeSet::special_query);
    // Advances by the raw length, since the escaped query in href may be longer.
    tail.remove_prefix(1 + query.size());
  }
  if (!tail.empty() && tail.front() == '#') {
    url.href += "#";
    append_encoded(url.href, tail.substr(1), EncodeSet::fragment);
  }
  return url;
}

}  // namespace internal

std::string strip_url_userinfo(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::size_t start = sep + 3;
  const std::size_t end = url.find_first_of("/\\?#", start);
  std::string_view authority = url.substr(start, end == url.npos ? url.npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::expected<CheckedWebUrl, AppError> parse_web_import_url(std::string_view entered) {
  const std::string_view trimmed = trim(entered);
  const std::string lower = ascii_lower(trimmed);
  // Stricter than parse_special_url, which also accepts "http:h": here both slashes must be typed.
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return std::unexpected(web_fetch_failure(
        fmt::format("仅支持 http/https 链接，收到：{}", strip_url_userinfo(entered))));
  auto url = internal::parse_special_url(trimmed);
  if (!url) return std::unexpected(web_fetch_failure(fmt::format("链接格式非法：{}", url.error())));
  if (url->hostname.empty()) return std::unexpected(web_fetch_failure("链接缺少主机名"));
  if (is_local_hostname(url->hostname))
    return std::unexpected(web_fetch_failure(
        fmt::format("拒绝抓取本机/内网地址（{}）——只支持公网链接", url->hostname)));
  // The parser's result has a different error type, so the value is moved out into a new expected.
  return std::move(*url);
}

}  // namespace kovrin::app
