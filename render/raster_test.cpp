/*
 * Builds tiny one-page PDFs in memory and checks the size, colours and error results of drawing
 * and encoding them. PDF coordinates start at the lower left and image rows at the top, so finding
 * the black square in the bottom rows also proves the vertical flip. The finished PNG is read back
 * by the external identify command, which must be installed for that test to pass.
 */
#include "render/raster.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/testing/temp_dir.hpp"
#include "render/testing/tools.hpp"

namespace kovrin::render {
namespace {

// A one-page PDF of the given size in points with a black square at the lower left.
std::string tiny_pdf(int w, int h) {
  // Fills a 10 by 10 point square at the origin in black; at 2 pixels per point it covers 20 by 20
  // pixels.
  std::string content = "0 0 0 rg 0 0 10 10 re f";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) +
          "] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so it is the byte position where "N 0 obj" starts, as
    // the xref table requires.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // The 5 counts the free entry 0 plus four objects; it and /Size must change if objs grows.
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    // An xref entry must be exactly 20 bytes, hence the zero padding and the space before the line
    // feed.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST(RasterTest, A4AtTwoPixelsPerPoint) {
  // A4 as Typst writes it: 595.2756 x 841.8898 pt; whole points here give the same rounding.
  auto pages = PdfPages::open(tiny_pdf(595, 841));
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->page_count(), 1u);
  auto img = pages->rasterize(0, 2.0);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 1190u);
  EXPECT_EQ(img->height, 1682u);
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    return img->pixels.substr((std::size_t{y} * img->width + x) * 3, 3);
  };
  EXPECT_EQ(px(0, 0), std::string("\xff\xff\xff", 3));          // white paper
  // The explicit length keeps the zero bytes; without it the string would be empty.
  EXPECT_EQ(px(5, img->height - 5), std::string("\0\0\0", 3));  // the black square
  EXPECT_FALSE(pages->rasterize(1, 2.0));
}

TEST(RasterTest, PngKeepsSizeAndPixels) {
  auto pages = PdfPages::open(tiny_pdf(40, 30));
  ASSERT_TRUE(pages);
  auto png = pages->render_png(0, 2.0);
  ASSERT_TRUE(png) << png.error();
  kovrin::testing::TempDir dir;
  auto file = dir.path() / "p.png";
  kovrin::testing::write_file(file, *png);
  // The image is 80 by 60, with the square in columns 0 to 19 and rows 40 to 59.
  std::string cmd =
      "identify -format '%w %h %[pixel:p{5,55}] %[pixel:p{70,5}]' '" + file.string() + "'";
  std::string out = testing::command_output(cmd);
  EXPECT_EQ(out, "80 60 srgb(0,0,0) srgb(255,255,255)");
}

TEST(RasterTest, BadInputsAreErrors) {
  EXPECT_FALSE(PdfPages::open("not a pdf"));
  EXPECT_FALSE(encode_png(RgbImage{0, 0, {}}));
  // Two by two pixels need 12 bytes, not 3.
  EXPECT_FALSE(encode_png(RgbImage{2, 2, "abc"}));
}

}  // namespace
}  // namespace kovrin::render
