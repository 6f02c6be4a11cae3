// The application context the window shell is built from: the configuration, the embedded
// front end, the default window icon, the package information and the access tables. Built
// once, then read only.
//
//   AppContext ctx = build_app_context(kovrin::app::generated::kovrin_ui_assets());
//   if (!ctx.default_window_icon) { /* logged; the window opens without an icon */ }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/acl/acl.hpp"
#include "app/app_manifest/app_manifest.hpp"
#include "app/embedded_assets/embedded_assets.hpp"

namespace kovrin::shell {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4, rows top to bottom
};

struct AppContext {
  const app::AppManifest* config = nullptr;
  const app::EmbeddedAssets* assets = nullptr;
  std::optional<RgbaImage> default_window_icon;
  app::PackageInfo package;
  // Which of the shell's own commands each window may call.
  const app::AclTables* acl = nullptr;
};

// Fills the context in the order above; only the icon can be missing (logged as a warning).
AppContext build_app_context(const app::EmbeddedAssets& assets);

// The program's icon (the embedded 256-pixel PNG) decoded to RGBA, or nothing (logged).
std::optional<RgbaImage> load_default_window_icon();

// Decodes PNG (or any format GdkPixbuf reads) bytes to RGBA; an image without alpha becomes
// opaque. Fails with GdkPixbuf's message.
std::expected<RgbaImage, std::string> decode_icon(std::span<const unsigned char> bytes);

// The embedded icon file itself.
std::span<const unsigned char> embedded_icon_png() noexcept;

}  // namespace kovrin::shell
