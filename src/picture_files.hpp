// A question's pictures as the paper finds them: the \includegraphics references of a question
// text, and what the file the paper takes for a name (find_question_picture) holds, read with
// libpng and libjpeg (GIF, WebP and SVG with the decoders of picture_decode.hpp): its shape, and
// whether it can be read at all.
//
//   for (const auto& ref : kovrin::picture_references(kovrin::blank_tex_comments(text)))
//     if (auto file = kovrin::find_question_picture(folder, ref.text))
//       if (auto why = kovrin::picture_read_failure(*file)) report(*why);
//
// Nothing here writes; file-system errors count as absence, and a file that cannot be read is
// a value, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/picture_lookup.hpp"

namespace kovrin {

// One "\includegraphics" of a comment-blanked text: its argument as written between the
// braces, where the command starts, and the byte range of the argument (inside the braces).
struct PictureReference {
  std::string_view text;
  std::size_t offset = 0;
  std::size_t arg_begin = 0;  // just after "{"
  std::size_t arg_end = 0;    // the "}"
};

// Every reference of `blanked` in text order: after the command, blanks, an optional bracket
// group, and the first brace group after it. A bracket, brace or closing brace missing from
// some point on ends the search (or, for a bracket, passes over that command).
std::vector<PictureReference> picture_references(std::string_view blanked);

// The formats every screen draws; TeX's driver reads only the first two itself.
enum class PictureFormat { Png, Jpeg, Gif, Webp, Svg, Other };

// What the header of a picture file says (for PNG its IHDR, for JPEG its frame header and the
// orientation and resolution of an Exif block, for GIF its logical screen, for WebP its frame;
// an SVG's size is not read here).
struct PictureShape {
  PictureFormat format = PictureFormat::Other;
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0;        // per channel
  int png_color_type = -1;  // PNG: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  bool interlaced = false;  // PNG Adam7, JPEG progressive
  int jpeg_components = 0;  // JPEG: 1 grey, 3 colour, 4 CMYK
  int orientation = 1;      // JPEG: the Exif orientation, 1 to 8 (1 when absent or invalid)
  // JPEG: the resolution of the Exif block, which TeX uses when the JFIF header gives none.
  std::optional<double> exif_x_resolution, exif_y_resolution;
  int exif_resolution_unit = 2;  // 2 inch, 3 centimetre

  bool has_alpha() const { return png_color_type == 4 || png_color_type == 6; }
};

// The picture format that `bytes` begin with (the PNG signature, a JPEG start marker, "GIF87a"
// or "GIF89a", a RIFF WebP header, or an XML text whose first element is <svg>).
PictureFormat sniff_picture_format(std::string_view bytes);

// The shape of a PNG, JPEG, GIF, WebP or SVG picture from its bytes; a text (the decoder's
// words) when they are not one, or its header cannot be read. Only the header is decoded.
std::expected<PictureShape, std::string> read_picture_shape(std::string_view bytes);

// Why the paper cannot read picture file `file` at all, in words for a teacher ("文件是空的",
// "不是 PNG 或 JPEG 图片", …), or none when it can or is of a kind (PDF, EPS, …) not judged
// here: a file that cannot be opened or is empty; one named .png, .jpg or .jpeg that is
// neither PNG nor JPEG, or named .gif, .webp or .svg and not what its name says; a PNG whose
// data does not decode to its end (the TeX driver decodes it whole); a JPEG whose header cannot
// be read (the driver embeds its data as it is); a GIF, WebP or SVG that its decoder refuses
// (the paper prints a converted copy, made by the same decoder).
std::optional<std::string> picture_read_failure(const std::filesystem::path& file);

// As picture_read_failure, for the bytes `bytes` read from the file named `name`.
std::optional<std::string> picture_bytes_failure(std::string_view bytes,
                                                 const std::filesystem::path& name);

}  // namespace kovrin
