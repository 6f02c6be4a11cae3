#include "app/shell/navigation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovrin::shell {
namespace {

TEST(NavigationAllowed, OnlyTheApplicationOrigin) {
  const std::string_view origin = "kovrin://localhost";
  const struct {
    std::string_view uri;
    bool allowed;
  } cases[] = {
      {"kovrin://localhost", true},
      {"kovrin://localhost/", true},
      {"kovrin://localhost/library/12?x=1#top", true},
      {"KOVRIN://LOCALHOST/index.html", true},
      {"kovrin://localhost?x", true},
      {"kovrin://localhost.evil.example/", false},
      {"kovrin://localhost:8080/", false},
      {"kovrin://localhostx/", false},
      {"kovrin://other/", false},
      {"kovrin://user@localhost/", false},
      {"kovrin:/localhost/", false},
      {"http://localhost/", false},
      {"http://127.0.0.1:9/", false},
      {"https://kovrin://localhost/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"javascript:alert(1)", false},
      {"plugin-panel://localhost/p/index.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.uri, origin), c.allowed) << c.uri;
}

TEST(UriPath, AsItArrives) {
  EXPECT_EQ(uri_path("kovrin://localhost/assets/a%2Db.js?v=1#x"), "/assets/a%2Db.js");
  EXPECT_EQ(uri_path("kovrin://localhost/"), "/");
  EXPECT_EQ(uri_path("kovrin://localhost"), "");
  EXPECT_EQ(uri_path("kovrin://localhost?x=/y"), "");
  EXPECT_EQ(uri_path("kovrin://localhost//key/a"), "//key/a");
  EXPECT_EQ(uri_path("no-scheme"), "");
}

TEST(WindowNavigationAllowed, FramesOfTheMainWindowAndTheWebImportWindowsOwnPage) {
  const std::vector<std::string> panels = {"plugin-panel://localhost"};
  const struct {
    const char* label;
    const char* uri;
    bool allowed;
  } cases[] = {
      {"main", "kovrin://localhost/index.html", true},
      {"main", "plugin-panel://localhost/p.one/panel/index.html", true},
      {"main", "plugin-panel://localhost.evil/p/x", false},
      {"main", "http://127.0.0.1:8080/", false},
      {"main", "import-web://localhost/k1/index.html", false},
      {"other", "plugin-panel://localhost/p.one/panel/index.html", false},
      {"other", "kovrin://localhost/index.html", true},
      {"import-web-k1", "import-web://localhost/k1/index.html", true},
      {"import-web-k1", "import-web://localhost/k1/", true},
      {"import-web-k1", "import-web://localhost/k1", false},
      {"import-web-k1", "import-web://localhost/k2/index.html", false},
      {"import-web-k1", "import-web://localhost/k10/index.html", false},
      {"import-web-k1", "http://127.0.0.1:8080/refresh", false},
      {"import-web-k1", "kovrin://localhost/index.html", false},
      {"import-web-", "import-web://localhost//index.html", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_navigation_allowed(c.label, c.uri, panels), c.allowed)
        << c.label << " " << c.uri;
}

TEST(StripInspectorEnvironment, RemovesBothPortVariables) {
  ::setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9222", 1);
  ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9223", 1);
  ::setenv("KOVRIN_UNRELATED_VARIABLE", "kept", 1);
  strip_inspector_environment();
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), nullptr);
  ASSERT_NE(std::getenv("KOVRIN_UNRELATED_VARIABLE"), nullptr);
  ::unsetenv("KOVRIN_UNRELATED_VARIABLE");
}

}  // namespace
}  // namespace kovrin::shell

namespace kovrin::shell {
namespace {

TEST(IsolatedDocumentUrl, OnlyTheRunsOwnDocumentUnderEitherForm) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string uri;
    bool allowed;
  };
  const std::vector<Case> table = {
      {"import-web://localhost/" + token + "/index.html", true},
      {"import-web://localhost//" + token + "/other.html?x#y", true},
      {"IMPORT-WEB://LOCALHOST/" + token, true},
      {"http://import-web.localhost/" + token + "/index.html", true},
      {"import-web://localhost/" + token + "x/index.html", false},
      {"import-web://localhost/" + token.substr(1) + "/index.html", false},
      {"import-web://localhost/", false},
      {"import-web://localhost.evil/" + token + "/", false},
      {"import-web://localhost:80/" + token + "/", false},
      {"import-web://u@localhost/" + token + "/", false},
      {"https://import-web.localhost/" + token + "/", false},
      {"http://import-web.localhost.evil.example/" + token + "/", false},
      {"http://127.0.0.1:8080/" + token + "/", false},
      {"kovrin://localhost/" + token + "/", false},
      {"about:blank", false},
      {"data:text/html,<p>" + token, false},
  };
  for (const Case& c : table) EXPECT_EQ(is_isolated_document_url(c.uri, token), c.allowed) << c.uri;
  EXPECT_FALSE(is_isolated_document_url("import-web://localhost//index.html", ""));
}

}  // namespace
}  // namespace kovrin::shell
