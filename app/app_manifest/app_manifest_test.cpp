/*
 * Pins the values of the application manifest, so that an unintended change to a window size,
 * policy directive, origin, version or updater endpoint fails a test. Most expected values are
 * typed here as literals; a few checks compare two sources of one value instead, such as the
 * policy text against configured_csp(). The policy is split into a list first, so its directives
 * are compared by both content and order.
 */
#include "app/app_manifest/app_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::app {
namespace {

// Empty pieces are kept: "a; ; b" split at "; " gives "a", "" and "b". For the last piece `at` is
// npos, so the count runs past the end and substr cuts it to what is left. `sep` must not be
// empty, since `pos` would then never advance.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = s.find(sep, pos);
    out.push_back(s.substr(pos, at - pos));
    if (at == std::string::npos) return out;
    pos = at + sep.size();
  }
}

TEST(AppManifest, MainWindow) {
  const AppManifest& m = app_manifest();
  ASSERT_EQ(m.windows.size(), 1u);
  const WindowSettings* w = manifest_window(m, "main");
  // Stops the test here on a null window, before the lines below dereference it.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(w->title, "Kovrin");
  EXPECT_EQ(std::pair(w->width, w->height), std::pair(1280, 820));
  EXPECT_EQ(std::pair(w->min_width, w->min_height), std::pair(900, 600));
  EXPECT_FALSE(w->max_width.has_value());
  EXPECT_FALSE(w->max_height.has_value());
  EXPECT_TRUE(w->resizable && w->create && w->visible && w->decorations && w->drag_drop);
  EXPECT_FALSE(w->zoom_hotkeys || w->fullscreen || w->maximized || w->incognito);
  EXPECT_FALSE(w->devtools.has_value());
  EXPECT_EQ(manifest_window(m, "other"), nullptr);
  EXPECT_EQ(m.identifier.size(), 16u);
  EXPECT_EQ(m.deep_link_schemes, std::vector<std::string>{"kovrin"});
}

TEST(AppManifest, PolicyDirectivesInOrder) {
  const std::vector<std::string> expected = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' asset: asset://localhost data: blob: https://mp.weixin.qq.com",
      "media-src 'self' asset: asset://localhost",
      "font-src 'self' data:",
      "worker-src 'self' blob:",
      "connect-src 'self' ipc: ipc://localhost",
      "frame-src 'self' asset: asset://localhost plugin-panel: plugin-panel://localhost",
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
  };
  // A trailing "; " would add an empty last piece and fail, as would a reordered directive.
  EXPECT_EQ(split(app_manifest().security.csp, "; "), expected);
  EXPECT_EQ(app_manifest().security.csp, configured_csp());
}

TEST(AppManifest, OriginsComeFromOneHelper) {
  EXPECT_EQ(app_origin(), "kovrin://localhost");
  EXPECT_EQ(custom_scheme_origin("import-web"), "import-web://localhost");
}

TEST(AppManifest, PackageAndUpdater) {
  PackageInfo p = package_info("GTK 3");
  EXPECT_EQ(p.version.text(), "0.7.0-594");
  EXPECT_EQ(app_manifest().version, p.version.text());
  EXPECT_EQ(p.description, "Kovrin 桌面客户端（GTK 3）");
  EXPECT_EQ(p.crate_name, "kovrin-local");
  const auto& u = app_manifest().updater;
  ASSERT_EQ(u.endpoints.size(), 2u);
  for (const auto& e : u.endpoints) {
    EXPECT_TRUE(e.starts_with("https://")) << e;
    EXPECT_TRUE(e.ends_with("/nightly-v2/latest.json")) << e;
  }
  EXPECT_EQ(u.pubkey.size(), 152u);
  // npos means that no character falls outside the base64 alphabet; where '=' stands is not
  // checked.
  EXPECT_EQ(u.pubkey.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
}

}  // namespace
}  // namespace kovrin::app
