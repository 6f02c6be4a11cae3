#include "app/shell/deep_link.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace kovrin::shell {
namespace {

TEST(ProductLinks, SchemeMatchedAsTheParserLowerCasesIt) {
  const std::vector<std::string> args = {"/usr/bin/kovrin_local",
                                         "KOVRIN://callback?code=1&state=s",
                                         "--flag",
                                         "https://example.com/x",
                                         "C:\\Program Files\\kovrin.exe",
                                         "kovrin://callback?code=2",
                                         "kovrinx://callback",
                                         "relative/path"};
  EXPECT_EQ(
      product_links(args, {"kovrin"}),
      (std::vector<std::string>{"KOVRIN://callback?code=1&state=s", "kovrin://callback?code=2"}));
  EXPECT_TRUE(product_links({"/usr/bin/kovrin_local"}, {"kovrin"}).empty());
}

TEST(ProductLinks, OnlyAPendingLoginStateCompletesALogin) {
  app::LoginState logins;
  (*logins.lock())->emplace("s1", app::PendingLogin{"v", "kovrin://callback"});
  const struct {
    const char* url;
    LinkRoute route;
  } cases[] = {
      {"kovrin://callback?code=1&state=s1", LinkRoute::login_callback},
      {"KOVRIN://CALLBACK?state=s1&code=1", LinkRoute::login_callback},
      {"kovrin://callback?code=1&state=s2", LinkRoute::stale_login},
      {"kovrin://callback?code=1", LinkRoute::stale_login},
      {"kovrin://callback?code=1&state=S1", LinkRoute::stale_login},
      {"kovrin://other?state=s1", LinkRoute::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(route_product_link(c.url, logins), c.route) << c.url;
}

TEST(LinkHandler, DesktopEntryNamesTheSchemeAndTheProgram) {
  kovrin::testing::TempDir tmp;
  // No xdg-mime on the way: the entry is written before it would be asked.
  (void)register_link_handler({"kovrin"}, "/opt/k v/kovrin_local", tmp.path());
  const std::string text =
      kovrin::testing::read_file(tmp.path() / "applications" / "com.kovrin.local.desktop");
  EXPECT_NE(text.find("\nExec=\"/opt/k v/kovrin_local\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/kovrin;\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_FALSE(register_link_handler({}, "/p", tmp.path()));
}

}  // namespace
}  // namespace kovrin::shell
