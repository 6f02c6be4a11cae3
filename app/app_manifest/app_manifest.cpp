/*
 * Builds the constant configuration of the window shell: make_manifest fills one AppManifest,
 * which app_manifest keeps for the life of the process and manifest_window searches by label.
 * Scheme origins and the content security policy are put together from custom_scheme_origin, so
 * the policy and the shell's addresses share one spelling.
 */
#include "app/app_manifest/app_manifest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/paths.hpp"

namespace kovrin::app {
namespace {

// Image sources admit WeChat's public-account platform besides our own.
constexpr std::string_view kWechatImageOrigin = "https://mp.weixin.qq.com";

AppManifest make_manifest() {
  AppManifest m;
  m.product_name = "Kovrin";
  // package_info holds the same version in parts, {0, 7, 0, "594"}, whose text() gives this
  // string; the two have to be changed together.
  m.version = "0.7.0-594";
  m.identifier = std::string(kAppIdentifier);

  WindowSettings w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Kovrin";
  w.width = 1280;
  w.height = 820;
  w.min_width = 900;
  w.min_height = 600;
  w.transparent = true;
  m.windows.push_back(w);

  m.security.csp = configured_csp();
  m.security.asset_scope_allow = {"$APPCACHE/**", "$APPDATA/**"};
  m.dev_url = "http://127.0.0.1:5174";
  m.frontend_dist = "../../ui/dist";
  // Beside the shell's sources (app/shell/icons/); no macOS bundle is built, so no .icns.
  m.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  m.deep_link_schemes = {"kovrin"};
  m.updater.endpoints = {"https://update.kovrin.app/nightly-v2/latest.json",
                         "https://download.kovrin.app/nightly-v2/latest.json"};
  // The release-signing key's public half; the maker replaces it with the key that signs
  // the published packages.
  m.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0NBMEZBNkNBOUE1QUU0MApS"
      "V1JBcnFXcGJQcWdQTHVhRi9LbG1sRGFJODliT2lmU3JobXY5U01IOUVkeGJaeThaYTZZd2VGRgo=";
  return m;
}

}  // namespace

std::string custom_scheme_origin(std::string_view scheme) {
  return std::string(scheme) + "://localhost";
}

std::string app_origin() { return custom_scheme_origin(kAppScheme); }

std::string PackageVersion::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The hyphen belongs to the pre-release part, so an empty one gives plain "0.7.0".
  if (!pre.empty()) s += "-" + pre;
  return s;
}

const AppManifest& app_manifest() {
  // Initialization of a local static is thread-safe, and the reference stays valid until the
  // process ends.
  static const AppManifest m = make_manifest();
  return m;
}

const WindowSettings* manifest_window(const AppManifest& m, std::string_view label) {
  for (const auto& w : m.windows) {
    // The pointer leads into the caller's manifest, so it must not outlive it or a change to its
    // windows.
    if (w.label == label) return &w;
  }
  return nullptr;
}

PackageInfo package_info(std::string_view shell) {
  PackageInfo p;
  p.name = "Kovrin";
  p.version = {0, 7, 0, "594"};
  p.description = "Kovrin 桌面客户端（" + std::string(shell) + "）";
  p.crate_name = "kovrin-local";
  return p;
}

std::string configured_csp() {
  const std::string asset = custom_scheme_origin("asset");
  const std::string ipc = custom_scheme_origin("ipc");
  const std::string panel = custom_scheme_origin("plugin-panel");
  const std::vector<std::string> directives{
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' asset: " + asset + " data: blob: " + std::string(kWechatImageOrigin),
      "media-src 'self' asset: " + asset,
      "font-src 'self' data:",
      "worker-src 'self' blob:",
      "connect-src 'self' ipc: " + ipc,
      "frame-src 'self' asset: " + asset + " plugin-panel: " + panel,
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
  };
  return fmt::format("{}", fmt::join(directives, "; "));
}

}  // namespace kovrin::app
