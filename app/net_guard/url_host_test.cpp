/*
 * Runs parse_url_scheme_host on literal addresses, one table for those that yield a scheme and
 * host and two lists for those that fail.
 */
#include "app/net_guard/url_host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kovrin::app {
namespace {

TEST(UrlSchemeHost, NormalisedSchemeAndHost) {
  const struct {
    const char* url;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"HTTP://Example.COM./x", "http", "example.com."},
      {"https://127.1:8443/", "https", "127.0.0.1"},
      {"http://0x7f.0.0.1./", "http", "127.0.0.1"},
      {"http://[::1]:80/", "http", "[::1]"},
      {"http://LOCALHOST./", "http", "localhost."},
      {"https://bücher.example/", "https", "xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    auto got = parse_url_scheme_host(c.url);
    // The streamed error() is evaluated only on failure, when the result really holds an error.
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().reason;
    EXPECT_EQ(got->scheme, c.scheme) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
  }
}

TEST(UrlSchemeHost, NoHostAndUnreadableAddressesAreToldApart) {
  for (const char* url :
       {"mailto:someone@example.org", "file:///etc/passwd", "data:text/plain,x"}) {
    auto got = parse_url_scheme_host(url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_TRUE(got.error().no_host) << url;
  }
  for (const char* url : {"no scheme", "1http://x/", "http://exa mple.org/", "http://256.0.0.1/"}) {
    auto got = parse_url_scheme_host(url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_FALSE(got.error().no_host) << url;
    EXPECT_FALSE(got.error().reason.empty()) << url;
  }
}

}  // namespace
}  // namespace kovrin::app
