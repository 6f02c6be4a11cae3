#include "app/shell/app_context.hpp"

#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"

namespace kovrin::shell {
namespace {

TEST(DefaultWindowIcon, DecodedFromTheEmbeddedPng) {
  auto png = embedded_icon_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png.data()), 8), "\x89PNG\r\n\x1a\n");
  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  ASSERT_EQ(icon->pixels.size(), 256u * 256u * 4u);
  // The corner is transparent (rounded), the centre of the badge opaque.
  EXPECT_EQ(icon->pixels[3], 0);
  std::size_t centre = (128u * 256u + 20u) * 4u;
  EXPECT_EQ(icon->pixels[centre + 3], 255);
}

TEST(DefaultWindowIcon, UnreadableBytesAreAnError) {
  const unsigned char junk[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  auto r = decode_icon(junk);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

TEST(DefaultWindowIcon, ImageWithoutAlphaBecomesOpaque) {
  // A 1×1 RGB PNG (no alpha channel).
  const unsigned char rgb_png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
      0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
      0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto r = decode_icon(rgb_png);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->pixels.size(), 4u);
  EXPECT_EQ(r->pixels[0], 255);  // red
  EXPECT_EQ(r->pixels[3], 255);  // alpha added, opaque
}

}  // namespace
}  // namespace kovrin::shell
