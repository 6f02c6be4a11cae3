// The scheme and host of an absolute address as the URL standard reads them (lower case,
// IDNA to ASCII, IPv4 hosts in canonical dotted decimal; an IPv6 literal keeps its brackets),
// for the checks made before a guarded fetch of an address that came from outside.
//
//   auto parts = kovrin::app::parse_url_scheme_host("HTTP://Example.COM./x");
//   // {scheme "http", host "example.com."}
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kovrin::app {

struct UrlSchemeHost {
  std::string scheme;
  std::string host;
};

// Why an address gave no host: it has none (`no_host`), or it cannot be parsed (`reason`, the
// parser's text such as "Invalid URL" or "Bad hostname").
struct UrlHostFailure {
  bool no_host = false;
  std::string reason;
};

std::expected<UrlSchemeHost, UrlHostFailure> parse_url_scheme_host(std::string_view url);

}  // namespace kovrin::app
