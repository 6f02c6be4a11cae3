/*
 * Checks the picture readers against small fixture files and against text built in place. The
 * fixtures are read by bytes_of and go either straight to read_picture_shape or, copied under a
 * chosen name, through picture_read_failure. That second route lets a case pair any content with
 * any name and show which of the two decides. The Exif test damages a good JPEG in memory, and the
 * last test checks picture_references together with blank_tex_comments.
 */
#include "src/picture_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "src/parser.hpp"

namespace kovrin {
namespace {
namespace fs = std::filesystem;

// The picture files of src/testdata/pictures, made by ImageMagick (make.sh there).
const fs::path kPictures = fs::path(KOVRIN_SOURCE_DIR) / "src/testdata/pictures";

std::string bytes_of(const char* name) { return testing::read_file(kPictures / name); }

// What each header says, as libpng and libjpeg read it.
TEST(PictureFiles, ShapesAsTheHeadersSayThem) {
  struct Case {
    const char* file;
    // Follows the content, not the name: jpeg-named.png is expected to be a JPEG.
    PictureFormat format;
    int bit_depth;
    // -1 for anything but a PNG, the default that PictureShape keeps.
    int color_type;  // PNG
    bool interlaced;
    int components;  // JPEG
    int orientation;
    // has_alpha looks only at the PNG colour type, so a palette PNG with transparency and the WebP
    // files with alpha expect false.
    bool alpha;
  } cases[] = {
      {"rgba16.png", PictureFormat::Png, 16, 6, false, 0, 1, true},
      {"greya16.png", PictureFormat::Png, 16, 4, false, 0, 1, true},
      {"rgb16.png", PictureFormat::Png, 16, 2, false, 0, 1, false},
      {"grey16.png", PictureFormat::Png, 16, 0, false, 0, 1, false},
      {"rgba8.png", PictureFormat::Png, 8, 6, false, 0, 1, true},
      {"palette-trns.png", PictureFormat::Png, 8, 3, false, 0, 1, false},
      {"interlaced.png", PictureFormat::Png, 8, 2, true, 0, 1, false},
      {"rgb.jpg", PictureFormat::Jpeg, 8, -1, false, 3, 1, false},
      {"grey.jpg", PictureFormat::Jpeg, 8, -1, false, 1, 1, false},
      {"cmyk.jpg", PictureFormat::Jpeg, 8, -1, false, 4, 1, false},
      {"progressive.jpg", PictureFormat::Jpeg, 8, -1, true, 3, 1, false},
      {"turned-6.jpg", PictureFormat::Jpeg, 8, -1, false, 3, 6, false},
      {"turned-8-intel.jpg", PictureFormat::Jpeg, 8, -1, false, 3, 8, false},
      {"jpeg-named.png", PictureFormat::Jpeg, 8, -1, false, 3, 1, false},
      {"still.gif", PictureFormat::Gif, 8, -1, false, 0, 1, false},
      {"animated.gif", PictureFormat::Gif, 8, -1, false, 0, 1, false},
      {"lossy-alpha.webp", PictureFormat::Webp, 8, -1, false, 0, 1, false},
      {"lossless-alpha.webp", PictureFormat::Webp, 8, -1, false, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto shape = read_picture_shape(bytes_of(c.file));
    // Fatal, because the checks below dereference the result.
    ASSERT_TRUE(shape) << shape.error();
    EXPECT_EQ(shape->format, c.format);
    // Every fixture in the table is 8 by 6; unequal sides make swapped width and height show up.
    EXPECT_EQ(shape->width, 8u);
    EXPECT_EQ(shape->height, 6u);
    EXPECT_EQ(shape->bit_depth, c.bit_depth);
    EXPECT_EQ(shape->png_color_type, c.color_type);
    EXPECT_EQ(shape->interlaced, c.interlaced);
    EXPECT_EQ(shape->jpeg_components, c.components);
    EXPECT_EQ(shape->orientation, c.orientation);
    EXPECT_EQ(shape->has_alpha(), c.alpha);
  }
  // The Exif block's resolution, in either byte order, with its unit (centimetres here).
  for (const char* file : {"turned-6.jpg", "turned-8-intel.jpg"}) {
    SCOPED_TRACE(file);
    auto shape = read_picture_shape(bytes_of(file));
    ASSERT_TRUE(shape);
    // The two resolutions differ, so mixing up the x and y tags would fail, and unit 3 differs
    // from the default of 2, so it must really have been read.
    EXPECT_EQ(shape->exif_x_resolution, 120.0);
    EXPECT_EQ(shape->exif_y_resolution, 60.0);
    EXPECT_EQ(shape->exif_resolution_unit, 3);
  }
  EXPECT_FALSE(read_picture_shape(bytes_of("rgb.jpg"))->exif_x_resolution);
  // Three ways to fail: content of no known format, no bytes at all, and a JPEG that libjpeg
  // rejects.
  for (const char* file : {"text.png", "empty.png", "bad-header.jpg"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(read_picture_shape(bytes_of(file)));
  }
}

// Exif blocks that lie about their size or types give the upright default, never a read
// outside the block.
TEST(PictureFiles, ABrokenExifBlockIsPassedOver) {
  const std::string jpeg = bytes_of("upright-1.jpg");
  // The TIFF data starts 6 bytes after this position, behind "Exif" and two NULs. Its bytes 4 to 7
  // hold the IFD offset, and bytes 8 and 9 the entry count when the IFD directly follows the
  // 8-byte header.
  const std::size_t at = jpeg.find("Exif");
  ASSERT_NE(at, std::string::npos);
  // The IFD's entry count made huge, then the IFD's offset pointed past the block.
  std::string many = jpeg;
  // Both count bytes become FF, which reads as 65535 in either byte order, far more entries than
  // the block has room for.
  many[at + 6 + 8] = '\xFF';
  many[at + 6 + 9] = '\xFF';
  std::string far = jpeg;
  far[at + 6 + 4] = '\x7F';
  for (const std::string& broken : {many, far}) {
    auto shape = read_picture_shape(broken);
    // Damaged Exif data must not make the JPEG itself unreadable.
    ASSERT_TRUE(shape) << shape.error();
    EXPECT_EQ(shape->orientation, 1);
  }
}

TEST(PictureFiles, WhatThePaperCannotReadAtAll) {
  testing::TempDir dir;
  const struct Case {
    const char* file;
    const char* as;  // the name it is given
    // None means that the picture reads or that its kind is not judged.
    std::optional<std::string> why;
  } cases[] = {
      {"rgba16.png", "a.png", std::nullopt},
      {"interlaced.png", "b.png", std::nullopt},
      {"progressive.jpg", "c.jpg", std::nullopt},
      {"cmyk.jpg", "d.jpeg", std::nullopt},
      {"jpeg-named.png", "e.png", std::nullopt},  // the driver reads what the file holds
      {"text.png", "f.png", "不是 PNG 或 JPEG 图片"},
      {"text.png", "g.JPG", "不是 PNG 或 JPEG 图片"},
      {"text.png", "h.pdf", std::nullopt},  // not a kind read here
      {"empty.png", "i.pdf", "文件是空的"},
      {"truncated.png", "j.png", "PNG 数据不完整或已损坏"},
      {"no-end.png", "k.png", "PNG 数据不完整或已损坏"},
      {"bad-header.jpg", "l.jpg", "JPEG 数据已损坏"},
      {"truncated.png", "m.jpg", "PNG 数据不完整或已损坏"},  // the content decides
      // What every screen draws and the paper prints through a converted copy.
      {"still.gif", "n.gif", std::nullopt},
      {"animated.gif", "o.gif", std::nullopt},
      {"lossy-alpha.webp", "p.webp", std::nullopt},
      {"lossless-alpha.webp", "q.webp", std::nullopt},
      {"disc.svg", "r.svg", std::nullopt},
      {"view-box.svg", "s.svg", std::nullopt},
      {"still.gif", "t.png", std::nullopt},  // the content decides
      {"truncated.gif", "u.gif", "GIF 数据已损坏"},
      {"truncated.webp", "v.webp", "WebP 数据已损坏"},
      {"truncated.svg", "w.svg", "SVG 无法解析"},
      {"text.gif", "x.gif", "不是 GIF 图片"},
      {"text.png", "y.webp", "不是 WebP 图片"},
      {"text.png", "z.svg", "不是 SVG 图片"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as);
    // Each case gets its own file name, so no case overwrites another's file.
    testing::write_file(dir.path() / c.as, bytes_of(c.file));
    EXPECT_EQ(picture_read_failure(dir.path() / c.as), c.why);
  }
  EXPECT_EQ(picture_read_failure(dir.path() / "gone.png"), "文件打不开");
  // A pipe under a picture's name is not opened (it would never end).
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and none exists here, so a regression
  // would hang the test rather than fail it.
  EXPECT_EQ(picture_read_failure(dir.path() / "pipe.png"), "文件打不开");
}

TEST(PictureFiles, ReferencesWithTheirArguments) {
  // Covers a bare argument, an option group with blanks kept inside the braces, a commented-out
  // command that must not count, and a starred command whose brace follows an empty line.
  const std::string text =
      "\\includegraphics{a.png} \\includegraphics[width=3cm]{ b c.png }\n"
      "% \\includegraphics{commented.png}\n"
      "\\includegraphics*\n\n{d}";
  // Kept in a named variable because the references hold views into it.
  const std::string blanked = blank_tex_comments(text);
  const auto refs = picture_references(blanked);
  ASSERT_EQ(refs.size(), 3u);
  const std::vector<std::string> args = {"a.png", " b c.png ", "d"};
  for (std::size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(refs[i].text, args[i]);
    // The ranges found in the blanked text are applied to the original, which works only if
    // blanking keeps every byte position. The third reference lies behind the comment and would
    // show a shift.
    EXPECT_EQ(text.substr(refs[i].arg_begin, refs[i].arg_end - refs[i].arg_begin), args[i]);
    EXPECT_EQ(text.substr(refs[i].offset, 16), "\\includegraphics");
  }
}

}  // namespace
}  // namespace kovrin
