/*
 * Checks the guard from the bottom up: classification of parsed addresses, strictness of the
 * literal parser, host names judged by their text, and finally names that need a resolver. The
 * first three parts work from fixed texts. The last one replaces the system resolver with a map
 * and counts the queries, so the tests need no network and can also show when no lookup takes
 * place.
 */
#include "app/net_guard/address_guard.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kovrin::app {
namespace {

TEST(AddressGuard, NonPublicTable) {
  struct Case {
    const char* ip;
    bool non_public;
  } cases[] = {
      {"0.0.0.0", true},
      {"0.255.1.1", true},
      {"10.0.0.1", true},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.169.254", true},
      {"169.253.0.1", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.0.2.1", true},
      {"192.0.3.1", false},
      {"192.168.1.1", true},
      {"198.51.100.7", true},
      {"198.51.101.1", false},
      {"203.0.113.255", true},
      {"203.0.114.1", false},
      {"198.18.0.1", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.254", false},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", true},
      {"::2", true},
      {"::10.0.0.1", true},
      {"::8.8.8.8", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::fffe:127.0.0.1", false},
      {"fc00::1", true},
      {"fd12::1", true},
      {"fbff::1", false},
      {"fe80::1", true},
      {"fec0::1", true},
      {"febf::1", true},
      {"feff:ffff::1", true},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      // Forms that carry an IPv4 address are classified by it.
      {"::ffff:0:a00:5", true},  // IPv4-translated
      {"::ffff:0:127.0.0.1", true},
      {"::ffff:0:808:808", false},
      {"::fffe:0:a00:5", false},
      {"64:ff9b::a00:5", true},  // NAT64, well-known prefix
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:0:0:1::a00:5", false},  // not the /96: no IPv4 address at its end
      {"64:ff9b:1::808:808", true},     // NAT64 local-use prefix, the address may sit anywhere
      {"64:ff9b:1:ffff::1", true},
      {"64:ff9b:2::1", false},
      {"2002:a00:5::1", true},  // 6to4
      {"2002:7f00:1::", true},
      {"2002:c0a8:101:1::1", true},
      {"2002:808:808::1", false},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffa", true},  // Teredo, client 10.0.0.5
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},  // client 192.0.2.45
      {"2001:0:a00:5::f7f7:f7f7", true},               // server 10.0.0.5
      {"2001:0:4136:e378::f7f7:f7f7", false},          // server 65.54.227.120, client 8.8.8.8
      {"2001:1::a00:5", false},                        // not Teredo
  };
  for (const Case& c : cases) {
    auto ip = parse_ip_literal(c.ip);
    // A literal that does not parse ends the whole test here, because the next line dereferences
    // the result. A wrong classification only records a failure, and the loop goes on.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(is_non_public_ip(*ip), c.non_public) << c.ip;
  }
}

// Short, octal-looking, hexadecimal and single-number spellings of IPv4 are rejected rather than
// interpreted. Brackets are rejected too: callers remove them with strip_brackets before parsing.
TEST(AddressGuard, IpLiteralsAreStrict) {
  for (const char* text : {"127.1", "127.0.0.01", "0x7f.0.0.1", "2130706433", "fe80::1%eth0",
                           "[::1]", "1.2.3.4 ", "", "::ffff:1.2.3"})
    EXPECT_FALSE(parse_ip_literal(text)) << text;
  // A mapped address stays IPv6 when parsed and printed; it is reduced to its IPv4 part only while
  // being classified.
  EXPECT_EQ(parse_ip_literal("::ffff:1.2.3.4")->to_string(), "::ffff:1.2.3.4");
  EXPECT_EQ(parse_ip_literal("1.2.3.4")->to_string(), "1.2.3.4");
}

// One trailing dot is dropped, so "LOCALHOST." is local and "localhost.." is not. An unmatched
// bracket is left in place, which makes "[::1" neither a literal nor a local name, and "[]" strips
// to an empty text that does not parse.
TEST(AddressGuard, LocalHostnames) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST.", true},
      {"a.b.localhost", true},
      {"x.LocalHost.", true},
      {"localhost..", false},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"[::1]", true},
      {"::1", true},
      {"127.0.0.2", true},
      {"10.1.2.3", true},
      {"8.8.8.8", false},
      {"[2001:db8::1]", false},
      {"[::1", false},
      {"", false},
      {"[]", false},
      {"example.com", false},
      {"[::ffff:192.168.0.1]", true},
      {"[64:ff9b::a00:5]", true},
      {"[64:ff9b::808:808]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_hostname(c.host), c.local) << c.host;
}

TEST(AddressGuard, HostIsPrivateResolvesNames) {
  // In mixed.test the private address stands between two public ones, so looking at only the first
  // or the last answer would miss it. mapped.test has a resolved IPv6 address that is non-public
  // only through the IPv4 address inside it.
  std::map<std::string, std::vector<IpAddress>> names = {
      {"public.test", {IpAddress::v4(93, 184, 216, 34), *parse_ip_literal("2606:2800::1")}},
      {"mixed.test",
       {IpAddress::v4(93, 184, 216, 34), IpAddress::v4(10, 0, 0, 5), IpAddress::v4(1, 1, 1, 1)}},
      {"mapped.test", {*parse_ip_literal("::ffff:127.0.0.1")}},
  };
  int queries = 0;
  HostResolver resolve =
      [&](std::string_view host) -> std::expected<std::vector<IpAddress>, std::string> {
    // Counted before the lookup, so a name that fails to resolve is a query too.
    ++queries;
    auto it = names.find(std::string(host));
    if (it == names.end()) return std::unexpected(std::string("Name or service not known"));
    return it->second;
  };
  EXPECT_FALSE(internal::host_is_private_with("public.test", resolve));
  EXPECT_TRUE(internal::host_is_private_with("mixed.test", resolve));
  EXPECT_TRUE(internal::host_is_private_with("mapped.test", resolve));
  EXPECT_FALSE(internal::host_is_private_with("nowhere.test", resolve));
  // Four names, one query each, including the failed one.
  EXPECT_EQ(queries, 4);
  // Literals and local names are answered without a query.
  EXPECT_TRUE(internal::host_is_private_with("localhost", resolve));
  // The brackets are removed before parsing, so this is settled as a literal in fc00::/7.
  EXPECT_TRUE(internal::host_is_private_with("[fd00::1]", resolve));
  EXPECT_FALSE(internal::host_is_private_with("[2001:db8::1]", resolve));
  // A public literal is not local, yet it must return before the resolver is asked.
  EXPECT_FALSE(internal::host_is_private_with("93.184.216.34", resolve));
  // The count is unchanged after the four hosts above, which proves that none of them reached the
  // resolver.
  EXPECT_EQ(queries, 4);
}

}  // namespace
}  // namespace kovrin::app
