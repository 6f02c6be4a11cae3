/*
 * Decodes GIF and WebP bytes into RGBA pixels and redraws SVG bytes as a PDF, all in memory. The
 * two pixel decoders share one limit, checked on the declared size before pixel buffers are
 * allocated. The GIF path pulls bytes through gif_read and walks the records up to the first
 * image; the SVG path settles a page size first, then lets cairo push its output through
 * append_pdf. Failures come back as text in the std::expected, with library handles released on
 * those paths too.
 */
#include "src/picture_decode.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <gif_lib.h>
#include <librsvg/rsvg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kovrin {

namespace {

struct GifSource {
  std::string_view bytes;
  std::size_t at = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // Near the end this hands over fewer bytes than asked, which giflib takes as a read error. Since
  // "at" never exceeds the size, the subtraction cannot wrap.
  const std::size_t take =
      std::min<std::size_t>(static_cast<std::size_t>(n), src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

std::string gif_failure(int) { return "GIF 数据已损坏"; }

// A picture's pixels are bounded, as the screens' decoders bound them.
constexpr std::uint64_t kMaxPixels = 100'000'000;

}  // namespace

std::expected<RgbaPicture, std::string> decode_gif_first_frame(std::string_view bytes) {
  GifSource src{bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &error);
  if (gif == nullptr) return std::unexpected(gif_failure(error));
  // Closes the GIF on every return below. It is declared after src, so it runs while the source
  // still exists; frame and the colour tables belong to gif and must not be used after it.
  struct Closer {
    GifFileType* gif;
    ~Closer() {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  } closer{gif};
  // Widened before multiplying: 65535 x 65535 is 4,294,836,225, too much for a 32-bit int.
  if (static_cast<std::uint64_t>(gif->SWidth) * static_cast<std::uint64_t>(gif->SHeight) >
      kMaxPixels)
    return std::unexpected(std::string("GIF 图片过大"));
  // Only the records up to the first frame are read: the rest of an animation is not printed.
  SavedImage* frame = nullptr;
  int transparent = NO_TRANSPARENT_COLOR;
  while (frame == nullptr) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR)
      return std::unexpected(gif_failure(gif->Error));
    if (record == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("GIF 里没有图像"));
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR)
        return std::unexpected(gif_failure(gif->Error));
      bool first = true;
      while (ext != nullptr) {
        // ext[0] is the block's length and the data starts at ext + 1. Only the first sub-block
        // holds the control fields. A later control block before the image replaces an earlier
        // one.
        if (first && code == GRAPHICS_EXT_FUNC_CODE) {
          GraphicsControlBlock gcb;
          if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK)
            transparent = gcb.TransparentColor;
        }
        first = false;
        // Every sub-block has to be consumed, even of extensions that are ignored, or the next
        // record type would be read from the middle of this one.
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR)
          return std::unexpected(gif_failure(gif->Error));
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(gif_failure(gif->Error));
    // giflib appends an entry for each descriptor read, so the last is this one. The pointer holds
    // because no further descriptor is read, which could move the array.
    frame = &gif->SavedImages[gif->ImageCount - 1];
  }
  const GifImageDesc& d = frame->ImageDesc;
  if (d.Width <= 0 || d.Height <= 0 ||
      static_cast<std::uint64_t>(d.Width) * static_cast<std::uint64_t>(d.Height) > kMaxPixels)
    return std::unexpected(std::string("GIF 数据已损坏（图像大小无效）"));
  std::vector<GifPixelType> raster(static_cast<std::size_t>(d.Width) * d.Height);
  // An interlaced frame's rows come in four passes.
  static constexpr int kOffsets[] = {0, 4, 2, 1}, kJumps[] = {8, 8, 4, 2};
  // Lines arrive in pass order but are stored at their final row. With a height of 10 the passes
  // fill rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
  if (d.Interlace) {
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kOffsets[pass]; y < d.Height; y += kJumps[pass])
        if (DGifGetLine(gif, raster.data() + static_cast<std::size_t>(y) * d.Width, d.Width) ==
            GIF_ERROR)
          return std::unexpected(gif_failure(gif->Error));
  } else if (DGifGetLine(gif, raster.data(), d.Width * d.Height) == GIF_ERROR) {
    return std::unexpected(gif_failure(gif->Error));
  }
  // A frame's own palette takes precedence over the screen's.
  const ColorMapObject* colours = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
  if (colours == nullptr) return std::unexpected(std::string("GIF 数据已损坏（没有调色板）"));
  RgbaPicture out;
  // A frame that sticks out widens the canvas: screen 10, left 8 and width 5 give 13. The limit is
  // checked again because a 20000 x 100 screen with a 100 x 20000 frame passes both earlier checks
  // yet needs 20000 x 20000.
  out.width = static_cast<std::uint32_t>(std::max(gif->SWidth, d.Left + d.Width));
  out.height = static_cast<std::uint32_t>(std::max(gif->SHeight, d.Top + d.Height));
  if (d.Left < 0 || d.Top < 0 || static_cast<std::uint64_t>(out.width) * out.height > kMaxPixels)
    return std::unexpected(std::string("GIF 数据已损坏（图像位置无效）"));
  out.rgba.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  for (int y = 0; y < d.Height; ++y) {
    for (int x = 0; x < d.Width; ++x) {
      const int index = raster[static_cast<std::size_t>(y) * d.Width + x];
      // Skipped pixels keep the zero fill and so stay transparent. NO_TRANSPARENT_COLOR is -1 and
      // matches no index; the second test keeps the lookup inside the palette.
      if (index == transparent || index >= colours->ColorCount) continue;
      const GifColorType& c = colours->Colors[index];
      unsigned char* p = out.rgba.data() + (static_cast<std::size_t>(d.Top + y) * out.width +
                                            static_cast<std::size_t>(d.Left + x)) *
                                               4;
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
      p[3] = 255;
    }
  }
  return out;
}

std::expected<RgbaPicture, std::string> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  // Reads just the header, so animations and oversized pictures are turned away before the decoder
  // allocates pixels.
  const VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features);
  if (status != VP8_STATUS_OK) return std::unexpected(std::string("WebP 数据已损坏"));
  if (features.has_animation) return std::unexpected(std::string("WebP 动图印不到纸上"));
  if (static_cast<std::uint64_t>(features.width) * static_cast<std::uint64_t>(features.height) >
      kMaxPixels)
    return std::unexpected(std::string("WebP 图片过大"));
  int width = 0, height = 0;
  std::uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &width, &height);
  if (pixels == nullptr) return std::unexpected(std::string("WebP 数据已损坏"));
  RgbaPicture out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
  // The buffer belongs to libwebp and must go back through WebPFree; out has its own copy.
  WebPFree(pixels);
  return out;
}

namespace {

// cairo calls this repeatedly with pieces of the PDF, in order.
cairo_status_t append_pdf(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The SVG's size in points at 72 CSS pixels an inch, or none when it gives no usable one.
bool svg_size(RsvgHandle* handle, double& width, double& height) {
  // Fails when the lengths are missing or percentages; the viewBox then decides, so "0 0 200 100"
  // gives 200 x 100.
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) && width > 0 && height > 0)
    return true;
  gboolean has_width = FALSE, has_height = FALSE, has_view_box = FALSE;
  RsvgLength w, h;
  RsvgRectangle view_box;
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_view_box,
                                       &view_box);
  if (!has_view_box || view_box.width <= 0 || view_box.height <= 0) return false;
  width = view_box.width;
  height = view_box.height;
  return true;
}

}  // namespace

std::expected<std::string, std::string> svg_as_pdf(std::string_view bytes) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()),
                                                 bytes.size(), &error);
  if (handle == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::string("SVG 无法解析"));
  }
  struct Unref {
    RsvgHandle* h;
    ~Unref() { g_object_unref(h); }
  } unref{handle};
  // Must precede the size query, which converts physical units with it: at 72, one inch becomes 72
  // points.
  rsvg_handle_set_dpi(handle, 72.0);
  double width = 0, height = 0;
  // isfinite is needed because a NaN from the viewBox passes the "<= 0" tests and the upper limit
  // alike.
  if (!svg_size(handle, width, height) || !std::isfinite(width) || !std::isfinite(height) ||
      width > 14400 || height > 14400)
    return std::unexpected(std::string("SVG 没有可用的宽度和高度"));
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_pdf, &out, width, height);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, width, height};
  const gboolean drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
  cairo_destroy(cr);
  // Finishing writes the rest of the PDF into out, so the status is read only afterwards, and
  // before the surface is destroyed. Cleanup comes ahead of the failure return so that nothing
  // leaks.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (error != nullptr) g_error_free(error);
  if (!drawn || status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string("SVG 无法绘制"));
  return out;
}

}  // namespace kovrin
