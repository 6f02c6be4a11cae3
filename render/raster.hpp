// Page images of a PDF: poppler draws a page on white paper at a scale given in pixels per
// point (2.0 gives 1191×1684 pixels for an A4 page), and libpng writes it as an RGB PNG at
// compression level 1.
//
//   auto pdf = PdfPages::open(std::move(bytes));
//   if (!pdf) fail(pdf.error());
//   auto png = pdf->render_png(0, 2.0);    // PNG bytes or an error text
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kovrin::render {

// An image of 8-bit RGB pixels, row after row.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // width * height * 3 bytes
};

// Encodes an image as PNG at compression level 1; an error text from the encoder otherwise.
std::expected<std::string, std::string> encode_png(const RgbImage& image);

class PdfPages {
 public:
  // Reads the PDF; fails with a text when poppler cannot.
  static std::expected<PdfPages, std::string> open(std::string pdf);
  PdfPages(PdfPages&&) noexcept;
  PdfPages& operator=(PdfPages&&) noexcept;
  ~PdfPages();

  std::size_t page_count() const;
  // Draws page `index` (0-based) at `pixels_per_point` on white paper.
  std::expected<RgbImage, std::string> rasterize(std::size_t index, double pixels_per_point) const;
  // rasterize, then encode_png.
  std::expected<std::string, std::string> render_png(std::size_t index,
                                                     double pixels_per_point) const;

 private:
  struct State;
  explicit PdfPages(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace kovrin::render
