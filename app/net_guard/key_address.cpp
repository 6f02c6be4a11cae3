/*
 * Decides from a base URL whether a key may be sent there: https is accepted for any host, plain
 * http only for a host that is_local_hostname accepts, and other schemes are refused. No name is
 * resolved.
 */
#include "app/net_guard/key_address.hpp"

#include <optional>

#include "app/net_guard/address_guard.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && ascii_iequals(url.substr(0, scheme.size()), scheme);
}

// The host of the authority after "http://", brackets kept for IPv6; none when the authority
// carries user information or no host.
std::optional<std::string_view> http_host(std::string_view rest) {
  // For "localhost:8080/v1" the authority is "localhost:8080", and the host cut from it below is
  // "localhost".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    // Only a port may follow the bracket, so "[::1]example.com" gives no host.
    if (!after.empty() && after.front() != ':') return std::nullopt;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

bool key_may_travel_to(std::string_view base_url) {
  base_url = trim(base_url);
  if (starts_with_scheme(base_url, kHttps)) return true;
  if (!starts_with_scheme(base_url, kHttp)) return false;
  const auto host = http_host(base_url.substr(kHttp.size()));
  return host && is_local_hostname(*host);
}

}  // namespace kovrin::app
