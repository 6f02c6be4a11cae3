// The outbound address guard: keeps fetches of addresses that came from outside the program
// (web import pages and images, OCR result files, plug-in network fetches, avatars) away from
// the user's own machine and network. It classifies IP addresses as public or not, checks
// host names and IP literals without the network, and checks names after resolving them.
// Every such fetch goes through the guarded client of public_http_client.hpp, whose name
// resolution applies the same rules at connection time, redirects included.
//
//   if (kovrin::app::is_local_hostname(url_host)) refuse();
//   if (kovrin::app::host_is_private(url_host)) refuse();      // blocks on name resolution
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::app {

// An IPv4 or IPv6 address; IPv4 uses the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  std::string to_string() const;  // dotted decimal, or RFC 5952 text for IPv6
  bool operator==(const IpAddress&) const = default;
};

// Parses the whole text as an IPv4 address in dotted-decimal form (four decimal parts, no
// leading zeros) or an IPv6 address in standard text form without a zone suffix.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// True for the non-public ranges: IPv4 this-network 0/8, 10/8, 100.64/10, 127/8, 169.254/16,
// 172.16/12, the documentation nets 192.0.2/24, 198.51.100/24, 203.0.113/24, 192.168/16 and
// 255.255.255.255; IPv6 ::, ::1, fc00::/7, fe80::/9, 64:ff9b:1::/48, and every form that
// carries an IPv4 address when that address is non-public: ::a.b.c.d, ::ffff:a.b.c.d,
// ::ffff:0:a.b.c.d, NAT64 64:ff9b::a.b.c.d, 6to4 2002:AABB:CCDD::/48 and Teredo 2001::/32 (its
// server or its client address). Everything else (multicast, 240/4, 2001:db8::/32, ...) is
// public.
bool is_non_public_ip(const IpAddress& ip) noexcept;

// True when the host is local without asking the network: an IP literal (brackets around it
// allowed) that is non-public, or, compared case-insensitively after dropping one trailing
// dot, "localhost" or a name ending in ".localhost".
bool is_local_hostname(std::string_view host);

// True when is_local_hostname holds, or the host is a name any of whose resolved addresses is
// non-public. An IP literal that is public, and a name that does not resolve, give false.
// Blocks on the system resolver.
bool host_is_private(std::string_view host);

// The system resolver: every address of `host` (no brackets), any family, in its order, or
// the resolver's error text.
using HostResolver =
    std::function<std::expected<std::vector<IpAddress>, std::string>(std::string_view host)>;
std::expected<std::vector<IpAddress>, std::string> resolve_host(std::string_view host);

namespace internal {
// host_is_private with the resolver replaced, for tests.
bool host_is_private_with(std::string_view host, const HostResolver& resolve);
// Drops brackets around a host of at least two characters.
std::string_view strip_brackets(std::string_view host) noexcept;
}  // namespace internal

}  // namespace kovrin::app
