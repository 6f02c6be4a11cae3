#include "app/net_guard/url_host.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kovrin::app {

namespace {

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return s;
}

// The ASCII form of a host by UTS #46 (non-transitional, as the URL standard does).
std::optional<std::string> host_to_ascii(const std::string& host) {
  if (std::all_of(host.begin(), host.end(), [](char ch) { return (ch & 0x80) == 0; })) return host;
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n =
      uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status) || info.errors != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of an IPv4 host as the URL standard reads numbers: "0x" hexadecimal, a leading
// "0" octal, else decimal; values past 2^32 saturate (they fail the range test all the same).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : part) {
    unsigned digit = 0;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (radix == 16 && ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (radix == 16 && ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto dot = host.find('.', from);
    parts.push_back(host.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) return parts;
    from = dot + 1;
  }
}

// The URL standard's IPv4 host: a domain whose last label (after dropping one empty label, so
// "127.0.0.1." too) is a number is an IPv4 address, written back in dotted decimal; when its
// parts do not make one the host is invalid. Other hosts stay as they are.
std::expected<std::string, std::monostate> canonical_ipv4_host(std::string host) {
  if (host.starts_with('[')) return host;
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return host;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  const bool ends_in_number =
      (!last.empty() &&
       std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) ||
      ipv4_number(last).has_value();
  if (!ends_in_number) return host;
  if (parts.size() > 4) return std::unexpected(std::monostate{});
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(std::monostate{});
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::monostate{});
  const std::size_t rest = 5 - numbers.size();  // bytes the last number fills
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return std::unexpected(std::monostate{});
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff,
                     (address >> 8) & 0xff, address & 0xff);
}

}  // namespace

std::expected<UrlSchemeHost, UrlHostFailure> parse_url_scheme_host(std::string_view url) {
  const std::string text(url);
  auto bad = [](std::string_view why) {
    return std::unexpected(UrlHostFailure{.no_host = false, .reason = std::string(why)});
  };
  auto no_host = [] { return std::unexpected(UrlHostFailure{.no_host = true, .reason = {}}); };
  // The scheme as the URL standard reads it: a letter, then letters, digits, "+", "-", ".".
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])) ||
      !std::all_of(text.begin(), text.begin() + static_cast<long>(colon), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
      }))
    return bad("Invalid URL");
  const std::string scheme = lower(text.substr(0, colon));
  const std::string_view rest = std::string_view(text).substr(colon + 1);
  // A non-special address without "//" (mailto:, data:) is valid and has no host.
  if (!is_special_scheme(scheme) && !rest.starts_with("//")) return no_host();
  if (scheme == "file") {
    // file: addresses only have a host when one is written between "//" and the next "/".
    if (!rest.starts_with("//")) return no_host();
    const auto end = rest.find_first_of("/?#", 2);
    if (rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2).empty())
      return no_host();
  }

  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return bad("out of memory");
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK)
    return bad(curl_url_strerror(rc));
  char* host = nullptr;
  CURLUcode rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_NO_HOST || (rc == CURLUE_OK && (!host || !*host))) {
    curl_free(host);
    return no_host();
  }
  if (rc != CURLUE_OK) return bad(curl_url_strerror(rc));
  auto ascii = host_to_ascii(host);
  curl_free(host);
  if (!ascii) return bad("Invalid URL");
  // The client's own reading leaves a trailing dot ("127.0.0.1.") as a name, which the
  // address checks would not know as loopback.
  auto h = is_special_scheme(scheme) ? canonical_ipv4_host(lower(*ascii))
                                     : std::expected<std::string, std::monostate>(lower(*ascii));
  if (!h) return bad("Invalid URL");
  return UrlSchemeHost{.scheme = scheme, .host = std::move(*h)};
}

}  // namespace kovrin::app
