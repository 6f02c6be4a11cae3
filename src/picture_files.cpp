/*
 * Finds \includegraphics arguments in TeX text, and tells from a picture's bytes which format it
 * is and whether it can be read. sniff_picture_format chooses by content, and both
 * read_picture_shape and picture_bytes_failure switch on its answer, so a file's name counts only
 * when the content matches none of the known formats. Both share read_shape, whose `whole` flag
 * makes read_png decode all the rows and is ignored for the other formats. Errors in libpng and
 * libjpeg jump back to a setjmp point inside the reader, which frees the decoder and returns
 * false. No state is kept between calls.
 */
#include "src/picture_files.hpp"

#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "src/picture_codec.hpp"
#include "src/picture_decode.hpp"

namespace kovrin {
namespace fs = std::filesystem;

namespace {

using namespace picture_codec;

constexpr std::string_view kInclude = "\\includegraphics";
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Reads the PNG's header into `shape`, and with `whole` every row and the chunks after the
// image data too; false with the decoder's words in `failure` when it cannot.
bool read_png(std::string_view bytes, bool whole, PictureShape& shape, DecodeFailure& failure) {
  // libpng is handed a pointer to this source, so it must outlive the last read call below.
  ByteSource src{bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
  if (png == nullptr) {
    std::snprintf(failure.message, sizeof failure.message, "libpng 无法初始化");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Declared before setjmp so that an error jump lands where the vector is still in scope and its
  // memory is freed on return; a vector constructed after that point would have its destructor
  // skipped.
  std::vector<unsigned char> row;
  if (setjmp(failure.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Checked only after setjmp, because png_error leaves through the jump and needs the landing
  // point to be set.
  if (info == nullptr) png_error(png, "libpng 无法初始化");
  png_set_read_fn(png, &src, png_read_bytes);
  png_read_info(png, info);
  shape.format = PictureFormat::Png;
  shape.width = png_get_image_width(png, info);
  shape.height = png_get_image_height(png, info);
  shape.bit_depth = png_get_bit_depth(png, info);
  shape.png_color_type = png_get_color_type(png, info);
  shape.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (whole) {
    // Has to come before png_read_update_info. It gives 7 passes for Adam7 and 1 otherwise, and
    // each pass asks for every row: an interlaced picture 6 rows high takes 42 png_read_row calls.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // One row buffer is reused throughout, since the pixels are thrown away and only the success
    // of decoding matters. Its size is asked for after the update, when it accounts for the
    // interlace handling.
    row.resize(png_get_rowbytes(png, info));
    for (int pass = 0; pass < passes; ++pass)
      for (std::uint32_t y = 0; y < shape.height; ++y) png_read_row(png, row.data(), nullptr);
    // Reads on to the IEND chunk, so a file cut off after its last row fails too.
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Puts the number together byte by byte, so `p` needs no alignment: 00 06 with `big` and 06 00
// without it both give 6. Callers check the bounds first.
std::uint32_t exif_u16(const unsigned char* p, bool big) {
  return big ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0];
}
std::uint32_t exif_u32(const unsigned char* p, bool big) {
  // The top byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return big ? (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]
             : (std::uint32_t{p[3]} << 24) | (p[2] << 16) | (p[1] << 8) | p[0];
}

// The orientation and resolution of the first IFD of an Exif block ("Exif\0\0" and a TIFF
// structure); what is out of bounds or of another type is passed over.
void read_exif(std::string_view block, PictureShape& shape) {
  if (!block.starts_with(std::string_view("Exif\0\0", 6))) return;
  const auto* tiff = reinterpret_cast<const unsigned char*>(block.data() + 6);
  const std::size_t size = block.size() - 6;
  // The eight bytes are the TIFF header. This check also keeps `size - 2` and `size - 8` below
  // from wrapping round.
  if (size < 8) return;
  bool big = false;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    big = true;
  } else if (!(tiff[0] == 'I' && tiff[1] == 'I')) {
    return;
  }
  if (exif_u16(tiff + 2, big) != 42) return;
  const std::uint32_t ifd = exif_u32(tiff + 4, big);
  // Leaves room for the two-byte entry count that is read next.
  if (ifd > size - 2) return;
  const std::uint32_t count = exif_u16(tiff + ifd, big);
  const auto rational = [&](std::uint32_t offset) -> std::optional<double> {
    // A rational is two 32-bit numbers, eight bytes in all. Comparing with `size - 8` avoids a sum
    // that a huge offset could overflow. A zero on either side counts as no resolution.
    if (offset > size - 8) return std::nullopt;
    const std::uint32_t num = exif_u32(tiff + offset, big), den = exif_u32(tiff + offset + 4, big);
    if (num == 0 || den == 0) return std::nullopt;
    return static_cast<double>(num) / den;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each and follow the count: with the IFD at 8, entry 0 is at 10 and
    // entry 1 at 22. The count is not trusted, so the first entry that crosses the block's end
    // stops the walk, and values found before it stay.
    const std::size_t at = std::size_t{ifd} + 2 + 12 * std::size_t{i};
    if (at + 12 > size) return;
    const unsigned char* e = tiff + at;
    const std::uint32_t tag = exif_u16(e, big), type = exif_u16(e + 2, big);
    // Type 3 is a 16-bit number. A single one sits in the first two bytes of the value field at e
    // + 8 in either byte order, which is why it is read there as 16 bits.
    const bool one_short = type == 3 && exif_u32(e + 4, big) == 1;
    if (tag == 0x0112 && one_short) {
      const std::uint32_t v = exif_u16(e + 8, big);
      shape.orientation = v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    } else if ((tag == 0x011A || tag == 0x011B) && type == 5) {
      auto& r = tag == 0x011A ? shape.exif_x_resolution : shape.exif_y_resolution;
      // A rational does not fit the four-byte value field, so the field holds its offset from the
      // start of the TIFF data.
      r = rational(exif_u32(e + 8, big));
    } else if (tag == 0x0128 && one_short) {
      const std::uint32_t unit = exif_u16(e + 8, big);
      // Other units leave the default of 2 in place.
      if (unit == 2 || unit == 3) shape.exif_resolution_unit = static_cast<int>(unit);
    }
  }
}

bool read_jpeg_header(std::string_view bytes, PictureShape& shape, DecodeFailure& failure) {
  // Zeroed so that the error branch can destroy it even when jpeg_create_decompress itself fails.
  jpeg_decompress_struct cinfo{};
  JpegFailure err{};
  cinfo.err = jpeg_failure_manager(err, failure);
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  // libjpeg drops APP1 segments unless asked to keep them, and the request must precede
  // jpeg_read_header. 0xFFFF is enough to keep a segment whole.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  shape.format = PictureFormat::Jpeg;
  shape.width = cinfo.image_width;
  shape.height = cinfo.image_height;
  shape.bit_depth = cinfo.data_precision;
  shape.interlaced = cinfo.progressive_mode != 0;
  shape.jpeg_components = cinfo.num_components;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    // The view points into memory owned by `cinfo`, so it must be used before the destroy call;
    // read_exif copies out plain numbers only.
    read_exif(std::string_view(reinterpret_cast<const char*>(m->data), m->data_length), shape);
    break;
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

std::expected<PictureShape, std::string> read_shape(std::string_view bytes, bool whole) {
  PictureShape shape;
  DecodeFailure failure;
  switch (sniff_picture_format(bytes)) {
    case PictureFormat::Png:
      if (!read_png(bytes, whole, shape, failure)) return std::unexpected(failure.message);
      return shape;
    case PictureFormat::Jpeg:
      if (!read_jpeg_header(bytes, shape, failure)) return std::unexpected(failure.message);
      return shape;
    case PictureFormat::Gif:
      if (bytes.size() < 10) return std::unexpected(std::string("GIF 数据不完整"));
      shape.format = PictureFormat::Gif;
      // Both sizes are little-endian 16-bit numbers after the six-byte signature: 08 00 06 00
      // gives 8 by 6. That is why ten bytes are needed.
      shape.width =
          static_cast<unsigned char>(bytes[6]) | (static_cast<unsigned char>(bytes[7]) << 8);
      shape.height =
          static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
      shape.bit_depth = 8;
      return shape;
    case PictureFormat::Webp: {
      int width = 0, height = 0;
      if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width,
                       &height))
        return std::unexpected(std::string("WebP 数据已损坏"));
      shape.format = PictureFormat::Webp;
      shape.width = static_cast<std::uint32_t>(width);
      shape.height = static_cast<std::uint32_t>(height);
      shape.bit_depth = 8;
      return shape;
    }
    case PictureFormat::Svg:
      // Width and height stay 0 for an SVG, so a caller must not take them for a real size.
      shape.format = PictureFormat::Svg;
      return shape;
    case PictureFormat::Other:
      break;
  }
  return std::unexpected(std::string("不是 PNG 或 JPEG 图片"));
}

std::string lower_extension(const fs::path& file) {
  std::string ext = file.extension().string();
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes of a non-ASCII name can be.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool named_png_or_jpeg(const fs::path& file) {
  const std::string ext = lower_extension(file);
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

// Whether the text opens as an XML document whose first element is <svg>: after a byte-order
// mark and blanks, any XML declaration, comments, processing instructions and doctype.
bool opens_as_svg(std::string_view bytes) {
  // Bounds the work on large files; a prologue that runs past 4096 bytes makes the answer false.
  std::string_view s = bytes.substr(0, 4096);
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (true) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r'))
      s.remove_prefix(1);
    // The character after the name is checked so that a longer element name beginning with "svg"
    // does not match.
    if (s.starts_with("<svg") && s.size() > 4 &&
        (s[4] == ' ' || s[4] == '>' || s[4] == '\n' || s[4] == '\t' || s[4] == '\r' || s[4] == '/'))
      return true;
    std::string_view end;
    if (s.starts_with("<?")) {
      end = "?>";
    } else if (s.starts_with("<!--")) {
      // Tested before "<!", which also matches a comment: in "<!-- a > b -->" the search for ">"
      // alone would stop in the middle.
      end = "-->";
    } else if (s.starts_with("<!")) {
      end = ">";
    } else {
      return false;
    }
    const std::size_t at = s.find(end);
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + end.size());
  }
}

}  // namespace

std::vector<PictureReference> picture_references(std::string_view blanked) {
  std::vector<PictureReference> out;
  std::size_t pos = 0;
  bool no_bracket_close = false;
  while ((pos = blanked.find(kInclude, pos)) != std::string_view::npos) {
    const std::size_t command = pos;
    const std::size_t after_cmd = pos + kInclude.size();
    pos = after_cmd;
    std::size_t q = after_cmd;
    while (q < blanked.size()) {
      // Decoding moves `next` past one character, and `q` follows only if that was white space, so
      // it ends on the first character that is not.
      std::size_t next = q;
      if (!is_white_space(decode_utf8(blanked, next))) break;
      q = next;
    }
    // A bracket, brace or closing brace missing from here on is missing for every later
    // command too: stop rather than search the rest of the text again for each of them.
    if (q < blanked.size() && blanked[q] == '[') {
      const std::size_t close = no_bracket_close ? std::string_view::npos : blanked.find(']', q);
      if (close == std::string_view::npos) {
        no_bracket_close = true;
        continue;
      }
      q = close + 1;
    }
    // Searches rather than expecting the brace at `q`, which lets the star of
    // "\includegraphics*{d}" be passed over.
    const std::size_t open = blanked.find('{', q);
    if (open == std::string_view::npos) break;
    const std::size_t close = blanked.find('}', open + 1);
    if (close == std::string_view::npos) break;
    // The search resumes behind the argument, so a command written inside the braces is not
    // reported on its own.
    pos = close + 1;
    // For "\includegraphics{a.png}" at 0 this gives offset 0, arg_begin 17 and arg_end 22. `text`
    // is a view into `blanked`, which the caller must keep alive as long as the result.
    out.push_back({blanked.substr(open + 1, close - open - 1), command, open + 1, close});
  }
  return out;
}

PictureFormat sniff_picture_format(std::string_view bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0)
    return PictureFormat::Png;
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF)
    return PictureFormat::Jpeg;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return PictureFormat::Gif;
  // Bytes 4 to 7 hold the RIFF size and are not compared.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
    return PictureFormat::Webp;
  // Comes last, as it has to parse text where the others compare a few fixed bytes.
  if (opens_as_svg(bytes)) return PictureFormat::Svg;
  return PictureFormat::Other;
}

std::expected<PictureShape, std::string> read_picture_shape(std::string_view bytes) {
  return read_shape(bytes, false);
}

std::optional<std::string> picture_read_failure(const fs::path& file) {
  // Only a regular file is opened (a pipe under a picture's name would never end), and never a
  // database: a picture that is a link to the library's index reads as nothing.
  auto bytes = read_file_bytes(file, Links::follow);
  // Tested ahead of the general case, which would otherwise report a refused database as a file
  // that does not open.
  if (!bytes && is_database_refusal(bytes.error()))
    return std::string("是数据库文件或数据库的日志文件，不是图片");
  if (!bytes) return std::string("文件打不开");
  return picture_bytes_failure(*bytes, file);
}

std::optional<std::string> picture_bytes_failure(std::string_view bytes, const fs::path& name) {
  if (bytes.empty()) return std::string("文件是空的");
  switch (sniff_picture_format(bytes)) {
    case PictureFormat::Png:
      // Decodes to the end, where read_picture_shape would accept a PNG with a good header and
      // cut-off rows.
      if (!read_shape(bytes, true)) return std::string("PNG 数据不完整或已损坏");
      return std::nullopt;
    case PictureFormat::Jpeg:
      if (!read_shape(bytes, false)) return std::string("JPEG 数据已损坏");
      return std::nullopt;
    case PictureFormat::Gif:
      if (auto still = decode_gif_first_frame(bytes); !still) return still.error();
      return std::nullopt;
    case PictureFormat::Webp:
      if (auto still = decode_webp(bytes); !still) return still.error();
      return std::nullopt;
    case PictureFormat::Svg:
      if (auto page = svg_as_pdf(bytes); !page) return page.error();
      return std::nullopt;
    case PictureFormat::Other:
      break;
  }
  // No known format was recognised, so the name decides: plain text called g.JPG is reported,
  // while the same bytes called h.pdf give none.
  const std::string ext = lower_extension(name);
  if (named_png_or_jpeg(name)) return std::string("不是 PNG 或 JPEG 图片");
  if (ext == ".gif") return std::string("不是 GIF 图片");
  if (ext == ".webp") return std::string("不是 WebP 图片");
  if (ext == ".svg") return std::string("不是 SVG 图片");
  return std::nullopt;
}

}  // namespace kovrin
