// The pictures every screen shows that TeX's driver cannot read itself, decoded so that the
// paper can print them as the screens show them and the save can tell a file nobody can read:
// a GIF (its first frame, a still as the page needs), a WebP (lossy or lossless, with its
// alpha), an SVG (drawn as a one-page vector PDF). giflib, libwebp and librsvg do the reading.
//
//   auto still = kovrin::decode_gif_first_frame(bytes);   // RGBA of the logical screen
//   auto page = kovrin::svg_as_pdf(bytes);                // PDF bytes, the SVG's size
//
// Failures are texts for a teacher ("GIF 数据已损坏", "SVG 无法解析", …); nothing throws or
// writes a file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin {

// Pixels of 8-bit red, green, blue and alpha, row after row from the top left.
struct RgbaPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// The first frame of a GIF as it stands on the GIF's logical screen: the frame's pixels at
// its place, its transparent colour and the rest of the screen transparent.
std::expected<RgbaPicture, std::string> decode_gif_first_frame(std::string_view bytes);

// A still WebP, lossy or lossless; an animated one is refused.
std::expected<RgbaPicture, std::string> decode_webp(std::string_view bytes);

// An SVG drawn into a one-page PDF as big as the SVG says: lengths in CSS pixels count one
// point each (as a PNG without a resolution prints, so a drawing keeps its size beside the
// pictures next to it), physical units as they are; an SVG with only a viewBox takes the
// viewBox's size.
std::expected<std::string, std::string> svg_as_pdf(std::string_view bytes);

}  // namespace kovrin
