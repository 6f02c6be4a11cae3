#include "app/shell/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "base/log.hpp"

// The program's icon travels inside the program, like the front end.
asm(".pushsection .rodata.kovrin_icon_png,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl kovrin_icon_png\n"
    ".hidden kovrin_icon_png\n"
    "kovrin_icon_png:\n"
    ".incbin \"" KOVRIN_ICON_PNG
    "\"\n"
    ".globl kovrin_icon_png_end\n"
    ".hidden kovrin_icon_png_end\n"
    "kovrin_icon_png_end:\n"
    ".popsection\n");

extern "C" __attribute__((visibility("hidden"))) const unsigned char kovrin_icon_png[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char kovrin_icon_png_end[];

namespace kovrin::shell {

std::span<const unsigned char> embedded_icon_png() noexcept {
  return {kovrin_icon_png, static_cast<std::size_t>(kovrin_icon_png_end - kovrin_icon_png)};
}

std::expected<RgbaImage, std::string> decode_icon(std::span<const unsigned char> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool wrote = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err);
  // A loader is always closed; after a failed write its second report does not matter.
  bool closed = gdk_pixbuf_loader_close(loader, wrote ? &err : nullptr);
  if (!wrote || !closed) {
    std::string message = err ? err->message : "unreadable image";
    if (err) g_error_free(err);
    g_object_unref(loader);
    return std::unexpected(message);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (decoded == nullptr || gdk_pixbuf_get_bits_per_sample(decoded) != 8) {
    g_object_unref(loader);
    return std::unexpected(std::string("not an 8-bit image"));
  }
  // Without alpha every pixel is made opaque.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (rgba == nullptr) return std::unexpected(std::string("out of memory"));
  RgbaImage img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y) {
    std::memcpy(img.pixels.data() + static_cast<std::size_t>(y) * img.width * 4,
                px + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(img.width) * 4);
  }
  g_object_unref(rgba);
  return img;
}

std::optional<RgbaImage> load_default_window_icon() {
  auto img = decode_icon(embedded_icon_png());
  if (!img) {
    log_warn("kovrin_local_lib::shell",
             "failed to load the default window icon from the application icon resource: " +
                 img.error());
    return std::nullopt;
  }
  return std::move(*img);
}

AppContext build_app_context(const app::EmbeddedAssets& assets) {
  AppContext ctx;
  ctx.config = &app::app_manifest();
  ctx.assets = &assets;
  ctx.default_window_icon = load_default_window_icon();
  ctx.package = app::package_info("GTK 3");
  ctx.acl = &app::acl_tables();
  return ctx;
}

}  // namespace kovrin::shell
