/*
 * Rewrites a question's TeX so that some pictures are taken from converted copies: a 16-bit PNG
 * with alpha as an 8-bit one, a JPEG with an orientation other than 1 as one whose pixels stand
 * upright. hand_over finds the references and asks copy_name about each file; copy_name reads it,
 * picks the fix, has the copy made in memory and writes it under a name drawn from its content.
 * by_picture_ remembers the answers and used_ the names put into text, so prune_unused belongs
 * after the last hand_over. Failures inside libpng and libjpeg jump back to a setjmp and come out
 * as error text.
 */
#include "app/exam/paper_pictures.hpp"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on
#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/exam/exam_error.hpp"
#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/parser.hpp"
#include "src/picture_codec.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

using namespace picture_codec;

constexpr std::string_view kRenderLog = "kovrin_local_lib::exam::render";
// Part of every copy's digest: a change of how copies are made gives them new names.
constexpr std::string_view kCopyKind = "kovrin-paper-picture-1\n";
// The quality is not in the digest by itself: after a change here, copies already in the folder
// keep being used unless kCopyKind changes too.
constexpr int kJpegQuality = 95;

// The io pointer is the output string that encode_png hands to png_set_write_fn.
void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// A string has nothing to flush, but a null flush function would make libpng fall back on its own,
// which takes the io pointer for a FILE.
void png_flush_nothing(png_structp) {}

// The ancillary chunks that decide how a PNG prints: its size on the page and its colours.
struct PngLook {
  bool has_phys = false;
  png_uint_32 res_x = 0, res_y = 0;
  int res_unit = 0;
  bool has_gama = false;
  double gamma = 0;
  bool has_chrm = false;
  double chrm[8] = {};
  bool has_srgb = false;
  // 0 is a valid intent (perceptual), so only has_srgb tells whether the chunk was there.
  int srgb_intent = 0;
  // An empty profile means the picture had none; the name alone is not looked at.
  std::string icc_name, icc_profile;
};

// Rows lie top to bottom in data, row_bytes apart. encode_png writes them at 8 bits a channel and
// without a palette, so the pixels must already have that form.
struct PngPixels {
  png_uint_32 width = 0, height = 0;
  int color_type = 0;
  std::size_t row_bytes = 0;
  std::vector<unsigned char> data;
  PngLook look;
};

// Decodes a PNG with 16-bit channels scaled to 8, every pass of an interlaced one put together.
bool decode_png_8bit(std::string_view bytes, PngPixels& out, DecodeFailure& failure) {
  ByteSource src{bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
  if (png == nullptr) {
    std::snprintf(failure.message, sizeof failure.message, "libpng cannot start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Declared before setjmp, so that a jump out of libpng lands where the vector is still alive and
  // the plain return destroys it.
  std::vector<png_bytep> rows;
  if (setjmp(failure.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Raised only now because png_error jumps to failure.jump, which must have been set by then.
  if (info == nullptr) png_error(png, "libpng cannot start");
  png_set_read_fn(png, &src, png_read_bytes);
  png_read_info(png, info);
  PngLook& look = out.look;
  if (png_get_pHYs(png, info, &look.res_x, &look.res_y, &look.res_unit)) look.has_phys = true;
  if (png_get_gAMA(png, info, &look.gamma)) look.has_gama = true;
  if (png_get_cHRM(png, info, &look.chrm[0], &look.chrm[1], &look.chrm[2], &look.chrm[3],
                   &look.chrm[4], &look.chrm[5], &look.chrm[6], &look.chrm[7]))
    look.has_chrm = true;
  if (png_get_sRGB(png, info, &look.srgb_intent)) look.has_srgb = true;
  png_charp icc_name = nullptr;
  int compression = 0;
  png_bytep icc = nullptr;
  png_uint_32 icc_length = 0;
  // The name and profile belong to libpng's info struct, so they are copied out before it is
  // destroyed.
  if (png_get_iCCP(png, info, &icc_name, &compression, &icc, &icc_length) && icc != nullptr) {
    look.icc_name = icc_name != nullptr ? icc_name : "ICC";
    look.icc_profile.assign(reinterpret_cast<const char*>(icc), icc_length);
  }
  // Scaling rounds over the whole range instead of dropping the low byte: the sample 0x00FF
  // becomes 1, where cutting would give 0.
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  // Has to follow the transformations and come before the size queries, so that the row size is
  // that of the output: a 16-bit RGBA row of 100 pixels is 800 bytes in the file and 400 here.
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.color_type = png_get_color_type(png, info);
  out.row_bytes = png_get_rowbytes(png, info);
  out.data.resize(out.row_bytes * out.height);
  rows.resize(out.height);
  // The row pointers point into data, so it must not be resized after this.
  for (png_uint_32 y = 0; y < out.height; ++y) rows[y] = out.data.data() + y * out.row_bytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool encode_png(const PngPixels& in, std::string& out, DecodeFailure& failure) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
  if (png == nullptr) {
    std::snprintf(failure.message, sizeof failure.message, "libpng cannot start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(in.height);
  if (setjmp(failure.jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  if (info == nullptr) png_error(png, "libpng cannot start");
  png_set_write_fn(png, &out, png_write_bytes, png_flush_nothing);
  // Width, colour type and 8 bits together fix how many bytes libpng takes from each row; they
  // agree with row_bytes because decode_png_8bit took them all from the same updated header.
  png_set_IHDR(png, info, in.width, in.height, 8, in.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const PngLook& look = in.look;
  if (look.has_phys) png_set_pHYs(png, info, look.res_x, look.res_y, look.res_unit);
  // PNG advises against carrying both an iCCP and an sRGB chunk, so the profile wins and the
  // intent is written only without one.
  if (!look.icc_profile.empty()) {
    png_set_iCCP(png, info, look.icc_name.c_str(), PNG_COMPRESSION_TYPE_BASE,
                 reinterpret_cast<png_const_bytep>(look.icc_profile.data()),
                 static_cast<png_uint_32>(look.icc_profile.size()));
  } else if (look.has_srgb) {
    png_set_sRGB(png, info, look.srgb_intent);
  }
  if (look.has_gama) png_set_gAMA(png, info, look.gamma);
  if (look.has_chrm)
    png_set_cHRM(png, info, look.chrm[0], look.chrm[1], look.chrm[2], look.chrm[3], look.chrm[4],
                 look.chrm[5], look.chrm[6], look.chrm[7]);
  png_write_info(png, info);
  // libpng's row pointers are not const, hence the cast; writing does not alter the pixels.
  for (png_uint_32 y = 0; y < in.height; ++y)
    rows[y] = const_cast<png_bytep>(in.data.data() + y * in.row_bytes);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Samples are interleaved, one byte each, with no padding between rows, so a row is width times
// components bytes. space has to agree with components: 1 for grey, 3 for RGB, 4 for CMYK.
struct JpegPixels {
  std::uint32_t width = 0, height = 0;
  int components = 0;
  J_COLOR_SPACE space = JCS_RGB;
  bool adobe = false;  // CMYK stored the Adobe way (inverted), which the copy keeps
  std::vector<unsigned char> data;
  std::string icc;
};

bool decode_jpeg(std::string_view bytes, JpegPixels& out, DecodeFailure& failure) {
  // Zeroed because the setjmp branch may destroy it before jpeg_create_decompress has finished;
  // with a null memory manager the destroy does nothing.
  jpeg_decompress_struct cinfo{};
  JpegFailure err{};
  cinfo.err = jpeg_failure_manager(err, failure);
  JOCTET* icc = nullptr;
  if (setjmp(failure.jump)) {
    std::free(icc);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  // libjpeg drops APP2 segments unless told to keep them before the header is read, and
  // jpeg_read_icc_profile would then find no profile.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  // libjpeg turns YCCK into CMYK but neither of them into RGB, so four-ink pictures stay in four
  // inks; grey stays grey, and the rest is asked for as RGB.
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      cinfo.out_color_space = JCS_RGB;
      break;
  }
  unsigned int icc_length = 0;
  if (jpeg_read_icc_profile(&cinfo, &icc, &icc_length) && icc != nullptr)
    out.icc.assign(reinterpret_cast<const char*>(icc), icc_length);
  std::free(icc);
  icc = nullptr;
  out.adobe = cinfo.saw_Adobe_marker != 0;
  jpeg_start_decompress(&cinfo);
  // The output sizes are settled by jpeg_start_decompress, so the buffer is sized only after it.
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.components = cinfo.output_components;
  out.space = cinfo.out_color_space;
  const std::size_t stride = std::size_t{out.width} * out.components;
  out.data.resize(stride * out.height);
  // Each read moves output_scanline on by the rows delivered, which both ends the loop and picks
  // the next row's place.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data.data() + std::size_t{cinfo.output_scanline} * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// High byte first, as the "MM" mark of the Exif block promises: 0x011A goes out as 01 1A.
void put_u16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}
void put_u32(std::string& s, std::uint32_t v) {
  put_u16(s, v >> 16);
  put_u16(s, v & 0xFFFF);
}

// An Exif block that says only the printed resolution (no orientation: the pixels are upright
// already), in rationals of a thousandth.
std::string resolution_exif(double x, double y, int unit) {
  // The TIFF header: big-endian mark, the fixed 42, and the offset 8 at which the directory
  // starts, right behind these eight bytes.
  std::string tiff = "MM";
  put_u16(tiff, 42);
  put_u32(tiff, 8);
  constexpr std::uint32_t kEntries = 3;
  // Where the rationals start, counted from "MM": 8 for the header, 2 for the entry count, 36 for
  // three entries and 4 for the next directory's offset make 50. The x value sits at 50 and y at
  // 58; another entry must raise kEntries, or both offsets point wrong.
  const std::uint32_t values = 8 + 2 + 12 * kEntries + 4;
  put_u16(tiff, kEntries);
  // Entries go in ascending tag order, as TIFF asks: x resolution, y resolution, unit. Each holds
  // a tag, a type (5 rational, 3 short), a count and a value or its offset.
  put_u16(tiff, 0x011A);
  put_u16(tiff, 5);
  put_u32(tiff, 1);
  put_u32(tiff, values);
  put_u16(tiff, 0x011B);
  put_u16(tiff, 5);
  put_u32(tiff, 1);
  put_u32(tiff, values + 8);
  put_u16(tiff, 0x0128);
  put_u16(tiff, 3);
  put_u32(tiff, 1);
  // A short fits in the entry itself, in the first two of its four value bytes; the zero after it
  // fills the rest.
  put_u16(tiff, static_cast<std::uint32_t>(unit));
  put_u16(tiff, 0);
  // A next-directory offset of 0 ends the chain.
  put_u32(tiff, 0);
  for (double v : {x, y}) {
    // Rounded to the nearest thousandth: 72.5 is stored as 72500/1000.
    put_u32(tiff, static_cast<std::uint32_t>(v * 1000 + 0.5));
    put_u32(tiff, 1000);
  }
  // The length is given because the two zero bytes would otherwise end the literal after "Exif".
  // The prefix is joined last since the offsets above do not count it.
  return std::string("Exif\0\0", 6) + tiff;
}

// The printed resolution TeX takes for a JPEG: its JFIF header's when it has one (none for a
// density of unit 0), else its Exif block's, else none (72 dpi).
struct JpegResolution {
  // The unit is in Exif's numbering, 2 for inches and 3 for centimetres, whichever header the
  // values came from.
  double x = 0, y = 0;
  int exif_unit = 2;
};
std::optional<JpegResolution> jpeg_resolution(std::string_view bytes, const PictureShape& shape) {
  // The JFIF header, if any, is the APP0 segment right after the start marker.
  if (bytes.size() >= 18 && static_cast<unsigned char>(bytes[2]) == 0xFF &&
      static_cast<unsigned char>(bytes[3]) == 0xE0 &&
      bytes.substr(6, 5) == std::string_view("JFIF\0", 5)) {
    // Read as unsigned, or a byte from 0x80 up would turn negative. JFIF numbers inches 1 and
    // centimetres 2, hence the mapping below: unit 1 with the bytes 01 2C gives 300 in Exif unit
    // 2.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const int unit = b(13);
    const double x = (b(14) << 8) | b(15), y = (b(16) << 8) | b(17);
    // A JFIF header without a usable density settles the matter: the Exif block is not asked.
    if ((unit != 1 && unit != 2) || x == 0 || y == 0) return std::nullopt;
    return JpegResolution{x, y, unit == 1 ? 2 : 3};
  }
  if (shape.exif_x_resolution && shape.exif_y_resolution)
    return JpegResolution{*shape.exif_x_resolution, *shape.exif_y_resolution,
                          shape.exif_resolution_unit};
  return std::nullopt;
}

bool encode_jpeg(const JpegPixels& in, const std::optional<JpegResolution>& resolution,
                 std::string& out, DecodeFailure& failure) {
  jpeg_compress_struct cinfo{};
  JpegFailure err{};
  cinfo.err = jpeg_failure_manager(err, failure);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = in.width;
  cinfo.image_height = in.height;
  cinfo.input_components = in.components;
  cinfo.in_color_space = in.space;
  // The defaults depend on in_color_space, so it is set first; they also reset the quality tables,
  // so the quality comes after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  // jpeg_set_colorspace switches the Adobe marker on for CMYK, so the source's own state is put
  // back after it. Otherwise a picture without the marker would gain one and could be read with
  // its inks inverted.
  if (in.space == JCS_CMYK) {
    jpeg_set_colorspace(&cinfo, JCS_CMYK);
    cinfo.write_Adobe_marker = in.adobe ? TRUE : FALSE;
  }
  // The size on the page goes in the Exif block alone, which TeX reads when there is no JFIF
  // header, so that a CMYK copy (which has none) keeps it too.
  cinfo.write_JFIF_header = FALSE;
  // Extra markers can be written only between this call and the first scanline.
  jpeg_start_compress(&cinfo, TRUE);
  if (resolution) {
    const std::string exif = resolution_exif(resolution->x, resolution->y, resolution->exif_unit);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned int>(exif.size()));
  }
  if (!in.icc.empty())
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(in.icc.data()),
                           static_cast<unsigned int>(in.icc.size()));
  const std::size_t stride = std::size_t{in.width} * in.components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(in.data.data() + std::size_t{cinfo.next_scanline} * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // buffer and size are final only once jpeg_finish_compress has run. libjpeg allocated the memory
  // with malloc, so it is copied into the string and freed here.
  out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return true;
}

// Orientations 5 to 8 exchange rows and columns, so width and height, and the two resolutions,
// swap with them.
bool turns_sideways(int orientation) { return orientation >= 5 && orientation <= 8; }

// Decodes the stored pixels, moves each to its upright place and encodes the result with the
// source's profile, Adobe state and resolution. The new file carries no orientation, so nothing
// turns it a second time. An error is the codec's message.
std::expected<std::string, std::string> upright_jpeg(std::string_view bytes,
                                                     const PictureShape& shape) {
  JpegPixels stored;
  DecodeFailure failure;
  if (!decode_jpeg(bytes, stored, failure)) return std::unexpected(failure.message);
  const int o = shape.orientation;
  JpegPixels upright;
  upright.components = stored.components;
  upright.space = stored.space;
  upright.adobe = stored.adobe;
  upright.icc = stored.icc;
  upright.width = turns_sideways(o) ? stored.height : stored.width;
  upright.height = turns_sideways(o) ? stored.width : stored.height;
  const std::size_t c = static_cast<std::size_t>(stored.components);
  upright.data.resize(stored.data.size());
  // Walks the upright picture and fetches each pixel from its stored place, so none is left unset.
  // With orientation 6, a stored 4 by 3 picture becomes 3 by 4, and its top left pixel comes from
  // stored column 0, row 2.
  for (std::uint32_t y = 0; y < upright.height; ++y) {
    for (std::uint32_t x = 0; x < upright.width; ++x) {
      const PixelSpot from = stored_pixel_of_upright(o, x, y, stored.width, stored.height);
      std::memcpy(upright.data.data() + (std::size_t{y} * upright.width + x) * c,
                  stored.data.data() + (std::size_t{from.y} * stored.width + from.x) * c, c);
    }
  }
  std::optional<JpegResolution> resolution = jpeg_resolution(bytes, shape);
  // The x resolution counts along stored rows, which are now columns. 300 by 150 becomes 150 by
  // 300, and the printed size turns with the picture.
  if (resolution && turns_sideways(o)) std::swap(resolution->x, resolution->y);
  std::string out;
  if (!encode_jpeg(upright, resolution, out, failure)) return std::unexpected(failure.message);
  return out;
}

// Apart from the channel depth, what PngLook holds goes over to the copy, so its printed size and
// colour data stay as they were.
std::expected<std::string, std::string> eight_bit_png(std::string_view bytes) {
  PngPixels pixels;
  DecodeFailure failure;
  if (!decode_png_8bit(bytes, pixels, failure)) return std::unexpected(failure.message);
  std::string out;
  if (!encode_png(pixels, out, failure)) return std::unexpected(failure.message);
  return out;
}

constexpr std::string_view kInclude = "\\includegraphics";

// TeX ends a command's name at the first character that is not a letter, so a letter after
// \includegraphics makes it a different command.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether the reference is read by TeX as the reader took it: after the command (a whole
// word, an optional star) only blanks and one optional bracket group before its brace.
bool plain_reference(std::string_view blanked, const PictureReference& ref) {
  // arg_begin is the first character of the name, so arg_begin - 1 is its opening brace; the scan
  // has to arrive exactly there.
  std::size_t i = ref.offset + kInclude.size();
  if (i < blanked.size() && is_ascii_letter(blanked[i])) return false;
  if (i < blanked.size() && blanked[i] == '*') ++i;
  const auto skip_blanks = [&] {
    while (i < ref.arg_begin - 1 &&
           (blanked[i] == ' ' || blanked[i] == '\t' || blanked[i] == '\n' || blanked[i] == '\r'))
      ++i;
  };
  skip_blanks();
  if (blanked[i] == '[') {
    // The first closing bracket is taken as the group's end. If the options hold one of their own,
    // text is left before the brace and the reference is refused, so it stays as written.
    const std::size_t close = blanked.find(']', i);
    if (close == std::string_view::npos || close > ref.arg_begin - 1) return false;
    i = close + 1;
    skip_blanks();
  }
  return i == ref.arg_begin - 1;
}

}  // namespace

// Both the copy's file extension and the way it is made follow from this answer, so a new fix
// needs a case in faithful_picture_copy and an extension in copy_name.
PaperPictureFix paper_picture_fix(const PictureShape& shape) {
  switch (shape.format) {
    case PictureFormat::Png:
      return shape.bit_depth == 16 && shape.has_alpha() ? PaperPictureFix::EightBits
                                                        : PaperPictureFix::None;
    case PictureFormat::Jpeg:
      return shape.orientation != 1 ? PaperPictureFix::Upright : PaperPictureFix::None;
    case PictureFormat::Other:
      break;
  }
  return PaperPictureFix::None;
}

// A picture that needs no fix comes back byte for byte; the error is the decoder's or encoder's
// message.
std::expected<std::string, std::string> faithful_picture_copy(std::string_view bytes,
                                                              const PictureShape& shape) {
  switch (paper_picture_fix(shape)) {
    case PaperPictureFix::EightBits:
      return eight_bit_png(bytes);
    case PaperPictureFix::Upright:
      return upright_jpeg(bytes, shape);
    case PaperPictureFix::None:
      break;
  }
  return std::string(bytes);
}

// Maps backwards, from a place in the upright picture to the stored one. x and y must lie inside
// the upright picture and both stored sides be at least 1, since the unsigned subtraction would
// wrap on 0. For a stored 4 by 3 picture with orientation 8, upright (0, 0) comes from (3, 0).
// Values outside 2 to 8 leave the place unchanged.
PixelSpot stored_pixel_of_upright(int orientation, std::uint32_t x, std::uint32_t y,
                                  std::uint32_t stored_width, std::uint32_t stored_height) {
  const std::uint32_t w = stored_width - 1, h = stored_height - 1;
  switch (orientation) {
    case 2:  // mirrored left to right
      return {w - x, y};
    case 3:  // turned half round
      return {w - x, h - y};
    case 4:  // mirrored top to bottom
      return {x, h - y};
    case 5:  // mirrored along the diagonal from the top left
      return {y, x};
    case 6:  // stored a quarter turn anticlockwise: turned clockwise to stand
      return {y, h - x};
    case 7:  // mirrored along the other diagonal
      return {w - y, h - x};
    case 8:  // stored a quarter turn clockwise: turned anticlockwise to stand
      return {w - y, x};
    default:
      return {x, y};
  }
}

PaperPictures::PaperPictures(fs::path build_dir) : build_dir_(std::move(build_dir)) {}

// Gives the copy's name relative to the build folder, or an empty optional when TeX should take
// the picture itself. Errors are kept for a database file and for a copy that cannot be written.
std::expected<std::optional<std::string>, AppError> PaperPictures::copy_name(
    const fs::path& picture) {
  // Answers are kept by path, empty ones too, so a picture used in many questions is read once,
  // and a change to it during this object's life goes unnoticed.
  if (auto known = by_picture_.find(picture); known != by_picture_.end()) return known->second;
  std::optional<std::string> name;
  // A picture that cannot be read goes to TeX as it is, which then says what it makes of it;
  // only a regular file is opened (a pipe under a picture's name would never end). A database
  // under a picture's name is neither read here nor handed to TeX.
  auto bytes = read_file_bytes(picture, Links::follow);
  if (!bytes && is_database_refusal(bytes.error()))
    return std::unexpected(exam_error(
        "E-CMD-IO",
        fmt::format("图片 {} 是数据库文件或数据库的日志文件，不能排进试卷", path_text(picture))));
  std::optional<PictureShape> shape;
  if (bytes) {
    if (auto read = read_picture_shape(*bytes)) shape = *read;
  }
  const PaperPictureFix fix = shape ? paper_picture_fix(*shape) : PaperPictureFix::None;
  if (fix != PaperPictureFix::None) {
    // The name depends on content alone: the same picture under two paths shares one copy, and an
    // edited picture gets a new one.
    const std::string digest = sha256_hex(std::string(kCopyKind) + *bytes).substr(0, 32);
    const std::string file = digest + (fix == PaperPictureFix::Upright ? ".jpg" : ".png");
    const fs::path target = build_dir_ / std::string(kPaperPicturesFolder) / file;
    std::error_code ec;
    // A copy left by an earlier run under this digest is taken without converting again.
    if (fs::is_regular_file(target, ec)) {
      name = std::string(kPaperPicturesFolder) + "/" + file;
    } else if (auto copy = faithful_picture_copy(*bytes, *shape); !copy) {
      // A failed conversion does not stop the export: name stays empty, and since that is
      // remembered below, the warning comes once a picture.
      log_warn(kRenderLog, fmt::format("图片 {} 无法转换，按原样交给 XeLaTeX: {}",
                                       path_text(picture), copy.error()));
    } else {
      fs::create_directories(target.parent_path(), ec);
      // A folder that could not be made is passed on as a failed write, so both cases share one
      // report.
      if (auto w = ec ? std::expected<void, std::error_code>(std::unexpected(ec))
                      : write_file_atomic(target, *copy);
          !w)
        return std::unexpected(exam_error(
            "E-CMD-IO",
            fmt::format("写图片副本 {} 失败: {}", path_text(target), w.error().message())));
      // Counts copies written by this object, not those found ready in the folder.
      ++converted_;
      name = std::string(kPaperPicturesFolder) + "/" + file;
    }
  }
  by_picture_.emplace(picture, name);
  return name;
}

// Returns the body with the names of converted pictures replaced and the rest untouched, comments
// included. The first error from copy_name ends the work and no text is returned.
std::expected<std::string, AppError> PaperPictures::hand_over(std::string_view body,
                                                              const fs::path& question_folder) {
  // References are looked for in the blanked text but cut out of body, so both must have the same
  // offsets.
  const std::string blanked = blank_tex_comments(body);
  std::string out;
  std::size_t copied = 0;
  for (const PictureReference& ref : picture_references(blanked)) {
    // A name with a macro or a parameter in it is known only once TeX expands it.
    if (ref.text.find_first_of("\\#") != std::string_view::npos) continue;
    if (!plain_reference(blanked, ref)) continue;
    // A name that leaves the folder is refused by the lookup and left to TeX as written.
    const auto picture = find_question_picture(question_folder, ref.text);
    if (!picture) continue;
    auto copy = copy_name(*picture);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (!*copy) continue;
    used_.insert(**copy);
    // Takes over the text between the last replaced name and this one. Skipped references leave
    // copied where it was, so their text comes along with the next piece; this relies on
    // references arriving in the order of the text.
    out.append(body.substr(copied, ref.arg_begin - copied));
    out += **copy;
    copied = ref.arg_end;
  }
  out.append(body.substr(copied));
  return out;
}

// Deletes the copies that no hand_over of this object has used, so running it earlier would remove
// files that later questions still name. It works as far as it can: a missing folder or a file
// that will not go is passed over in silence.
void PaperPictures::prune_unused() const {
  std::error_code ec;
  const fs::path folder = build_dir_ / std::string(kPaperPicturesFolder);
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // used_ holds names with the folder in front, as they stand in the TeX, so the same form is
    // built for the lookup.
    if (used_.contains(std::string(kPaperPicturesFolder) + "/" + name)) continue;
    // Kept apart from ec, so that trouble with one entry does not end the walk.
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    std::error_code gone;
    fs::remove(it->path(), gone);
  }
}

}  // namespace kovrin::app
