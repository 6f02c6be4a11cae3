/*
 * Checks how links are picked out of a command line, matched against the pending login, written to
 * the log and registered with the desktop. The tests call the functions directly, without a Shell,
 * and put a PendingLogin into the LoginState by hand where one is needed. The log tests read back
 * what a LogCapture collected while route_deep_links ran, and the handler test reads the desktop
 * entry written under a temporary data home.
 */
#include "app/shell/deep_link.hpp"

#include <gtest/gtest.h>

#include "app/login/oauth_config.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"

namespace kovrin::shell {
namespace {

TEST(ProductLinks, SchemeMatchedAsTheParserLowerCasesIt) {
  // "kovrinx" shares its first letters with the scheme and must still be skipped: schemes are
  // compared whole, not by prefix.
  const std::vector<std::string> args = {"/usr/bin/kovrin_local",
                                         "KOVRIN://callback?code=1&state=s",
                                         "--flag",
                                         "https://example.com/x",
                                         "C:\\Program Files\\kovrin.exe",
                                         "kovrin://callback?code=2",
                                         "kovrinx://callback",
                                         "relative/path"};
  // The capitals of the first link survive: only the scheme used for comparing is lower-cased, and
  // the argument is returned as given.
  EXPECT_EQ(
      product_links(args, {"kovrin"}),
      (std::vector<std::string>{"KOVRIN://callback?code=1&state=s", "kovrin://callback?code=2"}));
  EXPECT_TRUE(product_links({"/usr/bin/kovrin_local"}, {"kovrin"}).empty());
}

TEST(ProductLinks, OnlyAPendingLoginStateCompletesALogin) {
  app::LoginState logins;
  **logins.lock() = app::PendingLogin{"v", "s1", {}, 0, ""};
  // Where `state` is repeated the last one counts, and nothing after '#' is read:
  // "?state=s2&state=s1#?state=s2" gives s1. The value is compared with its case, so S1 is stale.
  const struct {
    const char* url;
    LinkRoute route;
  } cases[] = {
      {"kovrin://callback?code=1&state=s1", LinkRoute::login_callback},
      {"KOVRIN://callback?state=s1&code=1", LinkRoute::login_callback},
      {"kovrin://callback/x?state=s2&state=s1#?state=s2", LinkRoute::login_callback},
      {"kovrin://callback?code=1&state=s2", LinkRoute::stale_login},
      {"kovrin://callback?code=1", LinkRoute::stale_login},
      {"kovrin://callback?code=1&state=S1", LinkRoute::stale_login},
      {"kovrin://callback#?code=1&state=s1", LinkRoute::stale_login},
      // The scheme is read without case, the host as written: the sign-in takes only these.
      {"KOVRIN://CALLBACK?state=s1&code=1", LinkRoute::unknown},
      {"kovrin://Callback?state=s1&code=1", LinkRoute::unknown},
      {"kovrin://other?state=s1", LinkRoute::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_product_link(c.url, logins), c.route) << c.url;
    // What is routed as a callback is what the sign-in handles.
    EXPECT_EQ(route_product_link(c.url, logins) != LinkRoute::unknown,
              app::is_login_callback(c.url))
        << c.url;
  }
}

// A second start full of links, or one very long link, leaves a few short log lines.
TEST(RouteDeepLinks, LogsAFewLinksCutShort) {
  // Up to 8 links give one record each. Beyond that a single summary follows the 8: 10000 links
  // make 8 + 1 = 9 records, and the summary counts 10000 - 8 = 9992.
  const struct {
    std::size_t links;
    std::size_t records;
    const char* last;  // the last record's message
  } counts[] = {
      {1, 1, "[deep_link] 无法识别的链接，已忽略"},
      {8, 8, "[deep_link] 无法识别的链接，已忽略"},
      {9, 9, "[deep_link] 另有 1 个链接未记录（每次最多记录 8 个）"},
      {10000, 9, "[deep_link] 另有 9992 个链接未记录（每次最多记录 8 个）"},
  };
  app::LoginState logins;
  for (const auto& c : counts) {
    // A new capture for each row, so that one row's records are not counted in the next.
    kovrin::testing::LogCapture logs;
    route_deep_links(&logins, std::vector<std::string>(c.links, "kovrin://other?x=1"));
    const auto records = logs.records();
    // Stops the test here on a mismatch, since back() on an empty list would be undefined.
    ASSERT_EQ(records.size(), c.records) << c.links;
    EXPECT_EQ(records.back().message, c.last) << c.links;
  }

  // 120 KB of query, and a cut that would fall inside a three-byte character.
  const std::string long_link = "kovrin://callback?state=" + std::string(120 * 1024, 'x');
  // The prefix is 17 bytes, so with 494 letters the text reaches 511 and the first three-byte
  // character fills bytes 511 to 513. A cut at 512 would split it, so the cut moves back to 511.
  std::string chinese = "kovrin://other?q=" + std::string(kLoggedLinkBytes - 18, 'a');
  for (int i = 0; i < 100; ++i) chinese += "题";
  kovrin::testing::LogCapture logs;
  route_deep_links(&logins, {long_link, chinese});
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  const std::string first = std::get<std::string>(records[0].fields.at(0).second);
  // The length shown is that of the whole link: 24 bytes before the filling plus 122880.
  EXPECT_EQ(first, long_link.substr(0, kLoggedLinkBytes) + "…（共 122904 字节）");
  const std::string second = std::get<std::string>(records[1].fields.at(0).second);
  EXPECT_EQ(second, chinese.substr(0, kLoggedLinkBytes - 1) + "…（共 " +
                        std::to_string(chinese.size()) + " 字节）");
  EXPECT_TRUE(is_valid_utf8(second));
}

// The authorisation code a callback carries never reaches the log, pending login or not.
TEST(RouteDeepLinks, ACallbacksCodeIsNotLogged) {
  app::LoginState logins;
  **logins.lock() = app::PendingLogin{"v", "s1", {}, 0, ""};
  kovrin::testing::LogCapture logs;
  // The second link is no callback because of its host's capitals, yet its code is hidden too. The
  // third has no "code=" and so no value to hide.
  route_deep_links(&logins,
                   {"kovrin://callback?code=c0de-1&state=s1",
                    "kovrin://CALLBACK?state=s2&code=c0de-2&x=1", "kovrin://callback?code"});
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 3u);
  const auto shown = [&](std::size_t i) {
    return std::get<std::string>(records[i].fields.at(0).second);
  };
  EXPECT_EQ(shown(0), "kovrin://callback?code=[REDACTED]&state=s1");
  EXPECT_EQ(shown(1), "kovrin://CALLBACK?state=s2&code=[REDACTED]&x=1");
  EXPECT_EQ(shown(2), "kovrin://callback?code");
}

TEST(LinkHandler, DesktopEntryNamesTheSchemeAndTheProgram) {
  kovrin::testing::TempDir tmp;
  // No xdg-mime on the way: the entry is written before it would be asked.
  (void)register_link_handler({"kovrin"}, "/opt/k v/kovrin_local", tmp.path());
  // The file name is spelled out here, so a changed application id fails this test.
  const std::string text =
      kovrin::testing::read_file(tmp.path() / "applications" / "com.kovrin.local.desktop");
  // The quotes keep a path with a space one argument, and %u stays outside them.
  EXPECT_NE(text.find("\nExec=\"/opt/k v/kovrin_local\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/kovrin;\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  // Without a scheme the call fails before it touches the disk.
  EXPECT_FALSE(register_link_handler({}, "/p", tmp.path()));
}

}  // namespace
}  // namespace kovrin::shell
