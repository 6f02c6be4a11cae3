/*
 * Draws PDF pages to RGB pixels with poppler and packs RGB pixels into PNG bytes with libpng. A
 * PdfPages owns both the PDF bytes and the document parsed from them; rasterize draws one page and
 * strips the alpha channel, and render_png passes that result to encode_png. Failures reach the
 * caller as message strings in std::expected, including libpng's, which first travel by longjmp
 * inside write_png.
 */
#include "render/raster.hpp"

#include <png.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <csetjmp>
#include <mutex>
#include <utility>
#include <vector>

namespace kovrin::render {

namespace {

// The error function is global to poppler, so this mutes its messages for the whole process;
// call_once keeps concurrent first calls from racing.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Serves as both libpng's error pointer and its io pointer. The message has a fixed buffer so that
// png_fail need not build a string that its longjmp would skip over.
struct PngSink {
  std::string* out;
  char error[256];
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), n);
}

// Output goes to memory, so there is nothing to flush. With a null pointer instead, libpng would
// use its default flush, which takes the io pointer for a FILE*.
void png_flush_nothing(png_structp) {}

// libpng requires that an error handler does not return. The message is cut to 255 characters,
// then control lands at the setjmp in write_png.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message ? message : "libpng error");
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

// Kept free of objects with destructors, since libpng leaves it by longjmp on error.
bool write_png(const RgbImage& image, png_bytep* rows, PngSink* sink) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_fail, png_ignore_warning);
  if (!png) {
    std::snprintf(sink->error, sizeof sink->error, "%s", "png_create_write_struct failed");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->error, sizeof sink->error, "%s", "png_create_info_struct failed");
    return false;
  }
  // Reached a second time, with a nonzero value, when png_fail jumps; the message is already in
  // the sink. It must come before the writing calls below, which can fail.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_write_bytes, png_flush_nothing);
  // Level 1 and a single fixed filter favour speed over size: libpng need not try several filters
  // on each row.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::string, std::string> encode_png(const RgbImage& image) {
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("图像尺寸为 0"));
  // Rows are packed without padding, so a 2 by 3 image needs exactly 18 bytes, with rows starting
  // at 0, 6 and 12. Widening to size_t first keeps the product out of 32-bit arithmetic.
  if (image.pixels.size() != std::size_t{image.width} * image.height * 3)
    return std::unexpected(std::string("图像数据长度与尺寸不符"));
  std::vector<png_bytep> rows(image.height);
  // libpng's row type is not const, but writing only reads the rows.
  auto* base = reinterpret_cast<png_bytep>(const_cast<char*>(image.pixels.data()));
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = base + std::size_t{y} * image.width * 3;
  std::string out;
  out.reserve(image.pixels.size() / 8);
  PngSink sink{&out, {}};
  if (!write_png(image, rows.data(), &sink)) return std::unexpected(std::string(sink.error));
  return out;
}

// Members are destroyed in reverse order, so the document goes before the bytes it reads; keep
// bytes declared first.
struct PdfPages::State {
  std::string bytes;
  std::unique_ptr<poppler::document> doc;
};

PdfPages::PdfPages(std::unique_ptr<State> s) : state_(std::move(s)) {}
// A move hands over the State without relocating it, so the document's pointer into bytes stays
// good. The source is left without a State and may only be destroyed or assigned to.
PdfPages::PdfPages(PdfPages&&) noexcept = default;
PdfPages& PdfPages::operator=(PdfPages&&) noexcept = default;
PdfPages::~PdfPages() = default;

std::expected<PdfPages, std::string> PdfPages::open(std::string pdf) {
  silence_poppler();
  auto s = std::make_unique<State>();
  s->bytes = std::move(pdf);
  // The loader takes its length as an int, so larger input is refused before the cast below.
  if (s->bytes.size() > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(std::string("PDF 过大"));
  // poppler reads from the bytes for the document's whole life; they live in the state.
  s->doc.reset(
      poppler::document::load_from_raw_data(s->bytes.data(), static_cast<int>(s->bytes.size())));
  // A locked document still needs a password, so it is refused like one that does not parse.
  if (!s->doc || s->doc->is_locked()) return std::unexpected(std::string("poppler 无法读取 PDF"));
  return PdfPages(std::move(s));
}

// A count of zero or less becomes 0, which makes rasterize refuse every index.
std::size_t PdfPages::page_count() const {
  int n = state_->doc->pages();
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::expected<RgbImage, std::string> PdfPages::rasterize(std::size_t index,
                                                         double pixels_per_point) const {
  if (index >= page_count()) return std::unexpected(std::string("页码超出范围"));
  std::unique_ptr<poppler::page> page(state_->doc->create_page(static_cast<int>(index)));
  if (!page) return std::unexpected(std::string("poppler 无法读取页面"));
  poppler::page_renderer r;
  r.set_render_hints(poppler::page_renderer::antialiasing |
                     poppler::page_renderer::text_antialiasing);
  r.set_image_format(poppler::image::format_argb32);
  r.set_paper_color(0xffffffff);
  // A PDF point is 1/72 inch, so a scale of 2.0 gives 144 dpi and a page 300 points wide comes out
  // about 600 pixels wide.
  const double dpi = 72.0 * pixels_per_point;
  poppler::image img = r.render_page(page.get(), dpi, dpi);
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0)
    return std::unexpected(std::string("poppler 无法绘制页面"));
  RgbImage out;
  out.width = static_cast<std::uint32_t>(img.width());
  out.height = static_cast<std::uint32_t>(img.height());
  out.pixels.resize(std::size_t{out.width} * out.height * 3);
  // A source row may be longer than four bytes per pixel times the width, so each row is located
  // by stride while dst runs on without gaps.
  const int stride = img.bytes_per_row();
  const auto* src = reinterpret_cast<const unsigned char*>(img.const_data());
  auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data());
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // ARGB32 is a native-endian 0xAARRGGBB word: B, G, R, A in memory here. The paper is
    // opaque white, so alpha is always full.
    const unsigned char* row = src + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      // The word 0xFF102030 lies in memory as 30 20 10 FF; taking bytes 2, 1, 0 writes 10 20 30,
      // the order the PNG rows expect.
      dst[0] = row[4 * x + 2];
      dst[1] = row[4 * x + 1];
      dst[2] = row[4 * x];
      dst += 3;
    }
  }
  return out;
}

std::expected<std::string, std::string> PdfPages::render_png(std::size_t index,
                                                             double pixels_per_point) const {
  auto img = rasterize(index, pixels_per_point);
  if (!img) return std::unexpected(img.error());
  return encode_png(*img);
}

}  // namespace kovrin::render
