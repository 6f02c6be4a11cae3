// Pictures on their way to TeX. The screens (a web view) show every PNG and JPEG of a question
// as it is meant; TeX's driver xdvipdfmx does not always print it so. Measured on TeX Live
// 2022: a 16-bit PNG with an alpha channel (RGBA or grey with alpha) gets a soft mask of
// garbage and prints blank or as a sliver, and a JPEG's Exif orientation is ignored, so a
// photo prints on its side. 8-bit, 16-bit without alpha, palette with transparency,
// interlaced PNGs, CMYK and progressive JPEGs print faithfully. GIF, WebP and SVG pictures,
// which every screen draws, the driver cannot read at all. For all of these the paper hands
// TeX a converted copy in the build folder's "pictures/" (8 bits a channel with its alpha; the
// pixels turned upright; a GIF's first frame or a WebP as a PNG; an SVG as a vector PDF),
// named by the original's content so that a paper converts each picture once however often it
// is rendered. The library's file is never changed.
//
//   PaperPictures pictures(build_dir);
//   auto body = pictures.hand_over(question_text, question_folder);   // references rewritten
//   ...write the .tex, compile...
//   pictures.prune_unused();   // copies no reference of this paper named any more
//
// A reference is rewritten only when its picture, found as the paper finds it (the question's
// folder, then its assets folder), needs a copy; the copy's name is relative to the build
// folder, where TeX runs, so what reaches TeX stays inside the build folder and the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "src/picture_files.hpp"

namespace kovrin::app {

// The folder of the copies, below the build folder.
inline constexpr std::string_view kPaperPicturesFolder = "pictures";

// What a copy mends: nothing (TeX is handed the file as it is), the depth of a 16-bit picture
// with alpha, the orientation of a JPEG whose Exif block turns it, a GIF or WebP the driver
// cannot read (a PNG of its still), an SVG (a PDF of its drawing).
enum class PaperPictureFix { None, EightBits, Upright, Still, Vector };

// What the driver needs mended about a picture of `shape`.
PaperPictureFix paper_picture_fix(const PictureShape& shape);

// The bytes of a copy of `bytes` (a picture of `shape`) that the driver prints as the screens
// show the original: for EightBits a PNG of the same kind at 8 bits a channel (alpha kept;
// resolution, gamma, chromaticities and colour profile kept; not interlaced); for Upright a
// JPEG of the upright pixels (quality 95; grey, colour and CMYK kept as they are, the colour
// profile kept, the printed size turned with the picture); for Still an 8-bit RGBA PNG of a
// GIF's first frame or of a WebP, without a resolution (so that its pixels print at the size a
// PNG of theirs would); for Vector a one-page PDF of an SVG (picture_decode.hpp). A text with
// the decoder's words when the original cannot be decoded.
std::expected<std::string, std::string> faithful_picture_copy(std::string_view bytes,
                                                              const PictureShape& shape);

// The pixel at (x, y) of the upright picture (`width` x `height` after turning) read from the
// stored one of `stored_width` x `stored_height`, for Exif orientation `orientation` (1 to 8).
struct PixelSpot {
  std::uint32_t x = 0, y = 0;
  friend bool operator==(const PixelSpot&, const PixelSpot&) = default;
};
PixelSpot stored_pixel_of_upright(int orientation, std::uint32_t x, std::uint32_t y,
                                  std::uint32_t stored_width, std::uint32_t stored_height);

// The pictures of one paper: the copies made or found for it, and which are in use.
class PaperPictures {
 public:
  explicit PaperPictures(std::filesystem::path build_dir);

  // `body` (TeX of one question, read from `question_folder`) with the argument of every
  // \includegraphics outside comments whose picture needs a copy replaced by the copy's name
  // ("pictures/<digest>.png", ".jpg" or ".pdf"). Left as written: names built by macros, names
  // leaving the folder, pictures that are not there (TeX's guard names them) or need nothing.
  // A picture the paper cannot read (picture_read_failure says why) is refused:
  // E-CMD-RENDER "图片 <name> 印不到纸上：<why>", whose context is {"picture": the name as
  // written, "pictureProblem": why}. Failing to write a copy: E-CMD-IO
  // "写图片副本 <path> 失败: <system error>".
  std::expected<std::string, AppError> hand_over(std::string_view body,
                                                 const std::filesystem::path& question_folder);

  // Removes every file of the copies' folder that no hand_over of this object named (the copies
  // of pictures since changed or no longer on the paper); failures are passed over.
  void prune_unused() const;

  // How many copies were converted (not found already made) so far.
  std::size_t converted() const { return converted_; }

 private:
  // The copy's name for `picture` (made when it is not there yet), none when it needs none;
  // `reference` names it in a refusal.
  std::expected<std::optional<std::string>, AppError> copy_name(
      const std::filesystem::path& picture, std::string_view reference);

  std::filesystem::path build_dir_;
  // The copy's name of every picture looked at, none for one handed over as it is.
  std::map<std::filesystem::path, std::optional<std::string>> by_picture_;
  std::set<std::string> used_;
  std::size_t converted_ = 0;
};

}  // namespace kovrin::app
