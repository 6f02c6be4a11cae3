/*
 * Decides whether an address or host name points at the local machine or a non-public network.
 * Text goes through parse_ip_literal into an IpAddress, which is_non_public_ip classifies; IPv6
 * forms that embed an IPv4 address are handed on to the IPv4 rules. is_local_hostname works from
 * the text alone, and host_is_private_with asks a resolver only when the text settles nothing.
 */
#include "app/net_guard/address_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Reads four bytes in network order, so b[0] is the first decimal part. Note that c holds the
// second part, not the third.
bool v4_non_public(const std::uint8_t* b) noexcept {
  const std::uint8_t a = b[0], c = b[1];
  if (a == 0 || a == 10 || a == 127) return true;
  if (a == 100 && c >= 64 && c <= 127) return true;
  if (a == 169 && c == 254) return true;
  if (a == 172 && c >= 16 && c <= 31) return true;
  if (a == 192 && c == 168) return true;
  if (a == 192 && c == 0 && b[2] == 2) return true;
  if (a == 198 && c == 51 && b[2] == 100) return true;
  if (a == 203 && c == 0 && b[2] == 113) return true;
  return a == 255 && c == 255 && b[2] == 255 && b[3] == 255;
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes = {a, b, c, d};
  return ip;
}

std::string IpAddress::to_string() const {
  // The IPv6 size, terminator included, also fits IPv4 text. Zero filling makes the result an
  // empty string if the conversion fails.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  // inet_pton is strict: dotted decimal with exactly four parts and no leading zeros, and the
  // standard IPv6 forms; it knows no zone suffix.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddress ip;
  // For IPv4 the last twelve bytes stay zero, which the defaulted operator== relies on because it
  // compares all sixteen.
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

bool is_non_public_ip(const IpAddress& ip) noexcept {
  if (!ip.v6) return v4_non_public(ip.bytes.data());
  const auto& b = ip.bytes;
  // Tests the half-open byte range [from, to).
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  // Forms that carry an IPv4 address, which a translator, relay or the local stack may deliver
  // to: they are as public as that address.
  if (zero(0, 10)) {
    if (b[10] == 0 && b[11] == 0) return v4_non_public(&b[12]);        // ::a.b.c.d (::, ::1)
    if (b[10] == 0xff && b[11] == 0xff) return v4_non_public(&b[12]);  // ::ffff:a.b.c.d
  }
  if (zero(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0)
    return v4_non_public(&b[12]);  // ::ffff:0:a.b.c.d, IPv4-translated
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (zero(4, 12)) return v4_non_public(&b[12]);  // 64:ff9b::/96, NAT64 well-known prefix
    // 64:ff9b:1::/48 is for NAT64 inside one network, where the IPv4 address may sit anywhere.
    if (b[4] == 0x00 && b[5] == 0x01) return true;
  }
  // The IPv4 address follows the prefix directly: 2002:a00:5::1 has bytes 0a 00 00 05 there, which
  // is 10.0.0.5.
  if (b[0] == 0x20 && b[1] == 0x02) return v4_non_public(&b[2]);  // 2002::/16, 6to4
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
    // 2001::/32, Teredo: the server's IPv4 address, then the client's, each bit inverted.
    const std::uint8_t client[4] = {
        static_cast<std::uint8_t>(~b[12]), static_cast<std::uint8_t>(~b[13]),
        static_cast<std::uint8_t>(~b[14]), static_cast<std::uint8_t>(~b[15])};
    // One non-public end is enough. A client field f5ff:fffa inverts to 0a00:0005, or 10.0.0.5.
    return v4_non_public(&b[4]) || v4_non_public(client);
  }
  // The mask ignores the lowest bit, so both fc and fd match.
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  // A /9 covers second bytes 80 to ff, so fec0:: and feff:: count as well as fe80::.
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return true;  // fe80::/9
  return false;
}

namespace internal {

std::string_view strip_brackets(std::string_view host) noexcept {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool host_is_private_with(std::string_view host, const HostResolver& resolve) {
  // Must come before the literal test below, which can then take any literal left over as public.
  if (is_local_hostname(host)) return true;
  std::string_view bare = strip_brackets(host);
  if (parse_ip_literal(bare)) return false;
  auto addrs = resolve(bare);
  if (!addrs) return false;
  // A single non-public address decides, wherever it stands in the list, since a connection may
  // use any of them.
  for (const auto& a : *addrs)
    if (is_non_public_ip(a)) return true;
  return false;
}

}  // namespace internal

bool is_local_hostname(std::string_view host) {
  // A literal is settled here and never compared as a name.
  if (auto ip = parse_ip_literal(internal::strip_brackets(host))) return is_non_public_ip(*ip);
  std::string name = ascii_lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  // The leading dot in the suffix keeps "mylocalhost" from matching.
  return name == "localhost" || ends_with(name, ".localhost");
}

std::expected<std::vector<IpAddress>, std::string> resolve_host(std::string_view host) {
  std::string h(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    IpAddress ip;
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      // sin_addr is already in network byte order, so a plain copy gives the order v4_non_public
      // reads.
      std::memcpy(ip.bytes.data(), &sa->sin_addr, 4);
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      std::memcpy(ip.bytes.data(), &sa->sin6_addr, 16);
      ip.v6 = true;
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

bool host_is_private(std::string_view host) {
  return internal::host_is_private_with(host, resolve_host);
}

}  // namespace kovrin::app
