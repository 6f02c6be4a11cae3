// The application configuration the window shell starts from: the main window, the content
// security policy, the package information and the plug-in settings. All of it is constant data
// of the build; nothing is read at run time and nothing here fails.
//
//   const AppManifest& m = app_manifest();
//   m.windows.front().min_width;                    // 900
//   custom_scheme_origin("plugin-panel");           // "plugin-panel://localhost"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::app {

// The origin of one of the shell's custom schemes. Every address of such a scheme is spelled
// through this (on this platform "<scheme>://localhost"), never by hand.
std::string custom_scheme_origin(std::string_view scheme);

// The scheme that serves the interface's own pages, and its origin ("kovrin://localhost").
inline constexpr std::string_view kAppScheme = "kovrin";
std::string app_origin();

struct WindowSettings {
  std::string label;
  bool create = true;
  std::string page;  // an application path of the asset table
  std::string title;
  int width = 0, height = 0;          // logical pixels, inner size
  int min_width = 0, min_height = 0;  // logical pixels
  std::optional<int> max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  // Asks for a see-through window behind the native material; a platform without one (and an
  // X11 window without a compositor, which shows black) keeps the window opaque.
  bool transparent = false;
  bool decorations = true, shadow = true;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false, incognito = false;
  bool use_https_scheme = false;
  bool javascript = true;
  std::optional<bool> devtools;  // unset: the shell's default
};

struct SecuritySettings {
  std::string csp;
  bool augment_csp = true;  // hashes and nonces are added to every page's policy
  bool freeze_prototype = false;
  std::vector<std::string> asset_scope_allow;  // "$APPCACHE/**", "$APPDATA/**"
  bool isolated_command_channel = false;
};

struct PackageVersion {
  int major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string text() const;  // "0.7.0-594"
};

struct PackageInfo {
  std::string name;
  PackageVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::string dev_url;
  std::string frontend_dist;  // relative to the configuration's folder
  std::vector<std::string> icons;
  std::vector<std::string> deep_link_schemes;
  UpdaterSettings updater;
  bool global_script_object = false;
};

// The configuration of this build, made once on first use.
const AppManifest& app_manifest();

// The window of the configuration with this label, or null.
const WindowSettings* manifest_window(const AppManifest& m, std::string_view label);

// The package information; `shell` names the window shell in the description.
PackageInfo package_info(std::string_view shell);

// The content-security policy of the interface, built from the shell's scheme origins.
std::string configured_csp();

}  // namespace kovrin::app
