#include "app/exam/paper_pictures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <tuple>

#include "app/exam/testing/exam_fixtures.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/render/tool_runner.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// The picture files of the question-format library's tests (src/testdata/pictures, made by
// ImageMagick), the shapes the paper meets in questions.
const fs::path kPictures = fs::path(KOVRIN_SOURCE_DIR) / "src/testdata/pictures";

std::string bytes_of(const char* name) { return testing::read_file(kPictures / name); }

// ImageMagick's reading of a picture's pixels, 8 bits a channel in the given layout ("rgb",
// "rgba", "graya"), turned upright first with `upright`: the oracle of what a screen shows.
std::string pixels_by_imagemagick(const std::string& bytes, std::string_view layout,
                                  bool upright = false) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "picture";
  testing::write_file(file, bytes);
  ToolRunOptions o;
  o.working_dir = dir.path();
  o.args = {file.string()};
  if (upright) o.args.push_back("-auto-orient");
  o.args.insert(o.args.end(), {"-depth", "8", std::string(layout) + ":-"});
  auto out = run_external_tool(search_executable({"convert"}, {"/usr/bin", "/bin"}), o);
  if (!out || out->exit_code != 0) {
    ADD_FAILURE() << "convert: " << (out ? out->stderr_bytes : out.error());
    return {};
  }
  return out->stdout_bytes;
}

std::string imagemagick_says(const std::string& bytes, std::string_view format) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "picture", bytes);
  ToolRunOptions o;
  o.working_dir = dir.path();
  o.args = {"-format", std::string(format), (dir.path() / "picture").string()};
  auto out = run_external_tool(search_executable({"identify"}, {"/usr/bin", "/bin"}), o);
  return out && out->exit_code == 0 ? out->stdout_bytes : "<identify failed>";
}

PictureShape shape_of(const std::string& bytes) {
  auto shape = read_picture_shape(bytes);
  EXPECT_TRUE(shape) << shape.error();
  return shape ? *shape : PictureShape{};
}

// The JPEG with an Exif block that says `orientation` and a resolution of 120 x 60 per
// centimetre, in place of its JFIF header.
std::string with_orientation(std::string jpeg, int orientation) {
  std::string tiff = std::string("MM\0\x2a\0\0\0\x08", 8) + std::string("\0\x04", 2);
  const auto entry = [&](int tag, int type, std::uint32_t value, bool is_short) {
    const unsigned char e[12] = {static_cast<unsigned char>(tag >> 8),
                                 static_cast<unsigned char>(tag),
                                 0,
                                 static_cast<unsigned char>(type),
                                 0,
                                 0,
                                 0,
                                 1,
                                 static_cast<unsigned char>(is_short ? value >> 8 : value >> 24),
                                 static_cast<unsigned char>(is_short ? value : value >> 16),
                                 static_cast<unsigned char>(is_short ? 0 : value >> 8),
                                 static_cast<unsigned char>(is_short ? 0 : value)};
    tiff.append(reinterpret_cast<const char*>(e), 12);
  };
  const std::uint32_t values = 8 + 2 + 12 * 4 + 4;
  entry(0x0112, 3, static_cast<std::uint32_t>(orientation), true);
  entry(0x011A, 5, values, false);
  entry(0x011B, 5, values + 8, false);
  entry(0x0128, 3, 3, true);
  tiff += std::string("\0\0\0\0", 4);
  tiff += std::string("\0\0\0\x78\0\0\0\x01\0\0\0\x3c\0\0\0\x01", 16);  // 120/1, 60/1
  const std::string block = std::string("Exif\0\0", 6) + tiff;
  std::string rest = jpeg.substr(2);
  if (static_cast<unsigned char>(rest[1]) == 0xE0)
    rest = rest.substr(
        2 + ((static_cast<unsigned char>(rest[2]) << 8) | static_cast<unsigned char>(rest[3])));
  const std::size_t length = block.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + block + rest;
}

// Which shapes TeX's driver misprints, as measured: 16-bit with alpha, and turned JPEGs.
TEST(PaperPictures, TheShapesThatNeedACopy) {
  const struct Case {
    const char* file;
    PaperPictureFix fix;
  } cases[] = {
      {"rgba16.png", PaperPictureFix::EightBits},
      {"greya16.png", PaperPictureFix::EightBits},
      {"rgb16.png", PaperPictureFix::None},
      {"grey16.png", PaperPictureFix::None},
      {"rgba8.png", PaperPictureFix::None},
      {"palette-trns.png", PaperPictureFix::None},
      {"interlaced.png", PaperPictureFix::None},
      {"rgb.jpg", PaperPictureFix::None},
      {"grey.jpg", PaperPictureFix::None},
      {"cmyk.jpg", PaperPictureFix::None},
      {"progressive.jpg", PaperPictureFix::None},
      {"upright-1.jpg", PaperPictureFix::None},
      {"turned-6.jpg", PaperPictureFix::Upright},
      {"turned-8-intel.jpg", PaperPictureFix::Upright},
      // What every screen draws and the driver cannot read at all.
      {"still.gif", PaperPictureFix::Still},
      {"animated.gif", PaperPictureFix::Still},
      {"lossy-alpha.webp", PaperPictureFix::Still},
      {"lossless-alpha.webp", PaperPictureFix::Still},
      {"disc.svg", PaperPictureFix::Vector},
      {"view-box.svg", PaperPictureFix::Vector},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(paper_picture_fix(shape_of(bytes_of(c.file))), c.fix);
  }
}

// The 8-bit copy holds the picture's pixels and alpha as a screen reads them, and its size on
// the page.
TEST(PaperPictures, TheEightBitCopyKeepsPixelsAlphaAndSize) {
  for (const auto& [file, layout, type] :
       {std::tuple{"rgba16.png", "rgba", 6}, std::tuple{"greya16.png", "graya", 4}}) {
    SCOPED_TRACE(file);
    const std::string original = bytes_of(file);
    auto copy = faithful_picture_copy(original, shape_of(original));
    ASSERT_TRUE(copy) << copy.error();
    const PictureShape shape = shape_of(*copy);
    EXPECT_EQ(shape.bit_depth, 8);
    EXPECT_EQ(shape.png_color_type, type);
    EXPECT_EQ(std::pair(shape.width, shape.height), std::pair(8u, 6u));
    EXPECT_EQ(paper_picture_fix(shape), PaperPictureFix::None);
    // Scaled to 8 bits, each channel within the one level that rounding may give.
    const std::string want = pixels_by_imagemagick(original, layout);
    const std::string got = pixels_by_imagemagick(*copy, layout);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(static_cast<unsigned char>(got[i]), static_cast<unsigned char>(want[i]), 1)
          << "byte " << i;
    EXPECT_EQ(imagemagick_says(*copy, "%x %y %U"), imagemagick_says(original, "%x %y %U"));
  }
  // The fixture says a size: 300 dpi, which PNG keeps per metre.
  EXPECT_TRUE(imagemagick_says(bytes_of("rgba16.png"), "%x %U").starts_with("118.1"));
}

// A GIF's first frame and a WebP, lossy or lossless, become an 8-bit RGBA PNG of the pixels and
// alpha a screen shows (ImageMagick reads them as the oracle; an animation's first frame),
// without a resolution, so that their pixels print as a PNG of theirs would.
TEST(PaperPictures, TheStillCopyHoldsThePixelsAndAlphaAScreenShows) {
  for (const char* file :
       {"still.gif", "animated.gif", "lossy-alpha.webp", "lossless-alpha.webp"}) {
    SCOPED_TRACE(file);
    const std::string original = bytes_of(file);
    auto copy = faithful_picture_copy(original, shape_of(original));
    ASSERT_TRUE(copy) << copy.error();
    const PictureShape shape = shape_of(*copy);
    EXPECT_EQ(shape.format, PictureFormat::Png);
    EXPECT_EQ(shape.bit_depth, 8);
    EXPECT_EQ(shape.png_color_type, 6);
    EXPECT_EQ(std::pair(shape.width, shape.height), std::pair(8u, 6u));
    EXPECT_EQ(paper_picture_fix(shape), PaperPictureFix::None);
    EXPECT_EQ(imagemagick_says(*copy, "%U"), "Undefined");
    const std::string want = pixels_by_imagemagick(original + "", "rgba");
    const std::string got = pixels_by_imagemagick(*copy, "rgba");
    ASSERT_EQ(want.size(), 8u * 6u * 4u * (std::string_view(file) == "animated.gif" ? 2 : 1));
    ASSERT_EQ(got.size(), 8u * 6u * 4u);
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(static_cast<unsigned char>(got[i]), static_cast<unsigned char>(want[i]), 1)
          << "byte " << i;
  }
}

// An SVG becomes a one-page vector PDF as big as it says, a CSS pixel a point (the size a PNG
// of its pixels prints at), or as its viewBox when it gives no size; its drawing is there.
TEST(PaperPictures, TheVectorCopyIsAPageOfTheDrawingsSize) {
  for (const auto& [file, size] :
       {std::pair{"disc.svg", "8 x 6"}, std::pair{"view-box.svg", "80 x 60"}}) {
    SCOPED_TRACE(file);
    const std::string original = bytes_of(file);
    auto copy = faithful_picture_copy(original, shape_of(original));
    ASSERT_TRUE(copy) << copy.error();
    ASSERT_TRUE(copy->starts_with("%PDF-")) << copy->substr(0, 16);
    testing::TempDir dir;
    testing::write_file(dir.path() / "copy.pdf", *copy);
    ToolRunOptions o;
    o.working_dir = dir.path();
    o.args = {(dir.path() / "copy.pdf").string()};
    auto info = run_external_tool(search_executable({"pdfinfo"}, {"/usr/bin", "/bin"}), o);
    ASSERT_TRUE(info && info->exit_code == 0);
    EXPECT_NE(info->stdout_bytes.find("Pages:           1\n"), std::string::npos)
        << info->stdout_bytes;
    EXPECT_TRUE(std::regex_search(info->stdout_bytes,
                                  std::regex(std::string("Page size:\\s+") + size + " pts")))
        << info->stdout_bytes;
    // No picture inside: the drawing stays vectors.
    o.args = {"-list", (dir.path() / "copy.pdf").string()};
    auto images = run_external_tool(search_executable({"pdfimages"}, {"/usr/bin", "/bin"}), o);
    ASSERT_TRUE(images && images->exit_code == 0);
    EXPECT_EQ(std::count(images->stdout_bytes.begin(), images->stdout_bytes.end(), '\n'), 2)
        << images->stdout_bytes;
  }
  // The disc is red where the SVG draws it, in the middle of the page pdftoppm draws at 720 dpi
  // (80 x 60 pixels), and the corners are white.
  testing::TempDir dir;
  testing::write_file(dir.path() / "disc.pdf",
                      *faithful_picture_copy(bytes_of("disc.svg"), shape_of(bytes_of("disc.svg"))));
  ToolRunOptions o;
  o.working_dir = dir.path();
  o.args = {"-r", "720", "-singlefile", (dir.path() / "disc.pdf").string(),
            (dir.path() / "page").string()};
  auto drawn = run_external_tool(search_executable({"pdftoppm"}, {"/usr/bin", "/bin"}), o);
  ASSERT_TRUE(drawn && drawn->exit_code == 0);
  const std::string ppm = testing::read_file(dir.path() / "page.ppm");
  ASSERT_TRUE(ppm.starts_with("P6\n80 60\n255\n")) << ppm.substr(0, 16);
  const auto pixel = [&](std::size_t x, std::size_t y) {
    const std::size_t at = 13 + (y * 80 + x) * 3;
    return std::tuple(static_cast<unsigned char>(ppm[at]), static_cast<unsigned char>(ppm[at + 1]),
                      static_cast<unsigned char>(ppm[at + 2]));
  };
  EXPECT_EQ(pixel(40, 30), std::tuple(255, 0, 0));
  EXPECT_EQ(pixel(2, 2), std::tuple(255, 255, 255));
}

// Each of the seven turning orientations stands as ImageMagick stands it (the screens turn a
// photo by its Exif block too): six coloured blocks each land where they should, the copy says
// no turn of its own, and its resolution turns with it.
TEST(PaperPictures, TurnedPhotosStandAsTheScreensShowThem) {
  const std::string blocks = bytes_of("blocks.jpg");  // 48 x 32, blocks of 16
  for (int o = 2; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const std::string turned = with_orientation(blocks, o);
    const PictureShape shape = shape_of(turned);
    ASSERT_EQ(shape.orientation, o);
    auto copy = faithful_picture_copy(turned, shape);
    ASSERT_TRUE(copy) << copy.error();
    const PictureShape upright = shape_of(*copy);
    const bool sideways = o >= 5;
    EXPECT_EQ(upright.orientation, 1);
    EXPECT_EQ(std::pair(upright.width, upright.height),
              sideways ? std::pair(32u, 48u) : std::pair(48u, 32u));
    EXPECT_EQ(upright.exif_x_resolution, sideways ? 60.0 : 120.0);
    EXPECT_EQ(upright.exif_y_resolution, sideways ? 120.0 : 60.0);
    EXPECT_EQ(upright.exif_resolution_unit, 3);
    const std::string want = pixels_by_imagemagick(turned, "rgb", true);
    const std::string got = pixels_by_imagemagick(*copy, "rgb");
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.size(), 48u * 32u * 3u);
    // The centre of each block, whatever way the picture stands.
    for (std::uint32_t by = 8; by < upright.height; by += 16) {
      for (std::uint32_t bx = 8; bx < upright.width; bx += 16) {
        const std::size_t at = (std::size_t{by} * upright.width + bx) * 3;
        for (std::size_t k = 0; k < 3; ++k)
          EXPECT_NEAR(static_cast<unsigned char>(got[at + k]),
                      static_cast<unsigned char>(want[at + k]), 24)
              << "block at " << bx << "," << by << " channel " << k;
      }
    }
  }
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    put("rgba16.png", "deep.png");
    put("turned-6.jpg", "assets/turned.jpg");
    put("rgba8.png", "plain.png");
    put("greya16.png", "assets/grey.png");
  }
  void put(const char* fixture, const std::string& as) {
    testing::write_file(folder_ / as, bytes_of(fixture));
  }
  std::set<std::string> copies() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(build_ / "pictures", ec))
      out.insert("pictures/" + e.path().filename().string());
    return out;
  }
  testing::TempDir dir_;
  fs::path folder_ = dir_.path() / "lib/questions/q-1";
  fs::path build_ = dir_.path() / "lib/.index/build/exam-1";
};

// Only references that TeX reads as pictures needing a copy are pointed at one; everything
// else of the text reaches TeX as written.
TEST_F(HandOver, OnlyPicturesThatNeedACopyArePointedAtOne) {
  const std::string body =
      "\\examsetup{question/index=1}\n"
      "甲\\includegraphics[width=2cm]{deep.png}乙\\includegraphics{turned}\n"
      "\\includegraphics{plain.png} \\includegraphics*{ ./deep.png }\n"
      "% \\includegraphics{deep.png}\n"
      "\\includegraphics{gone.png} \\includegraphics{\\dir/deep.png}\n"
      "\\newcommand\\pic[1]{\\includegraphics{#1}}\\includegraphicsx{deep.png}\n"
      "\\includegraphics{grey.png}\n";
  PaperPictures pictures(build_);
  auto out = pictures.hand_over(body, folder_);
  ASSERT_TRUE(out) << exam_testing::error_text(out);
  const std::regex copy_name("pictures/[0-9a-f]{32}\\.(png|jpg)");
  const std::regex shape(
      "\\\\examsetup\\{question/index=1\\}\n"
      "甲\\\\includegraphics\\[width=2cm\\]\\{(pictures/\\w+\\.png)\\}乙"
      "\\\\includegraphics\\{(pictures/\\w+\\.jpg)\\}\n"
      "\\\\includegraphics\\{plain\\.png\\} \\\\includegraphics\\*\\{(pictures/\\w+\\.png)\\}\n"
      "% \\\\includegraphics\\{deep\\.png\\}\n"
      "\\\\includegraphics\\{gone\\.png\\} \\\\includegraphics\\{\\\\dir/deep\\.png\\}\n"
      "\\\\newcommand\\\\pic\\[1\\]\\{\\\\includegraphics\\{#1\\}\\}"
      "\\\\includegraphicsx\\{deep\\.png\\}\n"
      "\\\\includegraphics\\{(pictures/\\w+\\.png)\\}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*out, m, shape)) << *out;
  for (std::size_t i = 1; i < m.size(); ++i) EXPECT_TRUE(std::regex_match(m[i].str(), copy_name));
  EXPECT_EQ(m[1], m[3]);  // one picture, one copy
  EXPECT_NE(m[1], m[4]);
  EXPECT_EQ(copies(), (std::set<std::string>{m[1], m[2], m[4]}));
  EXPECT_EQ(pictures.converted(), 3u);
  // The library's files are as they were.
  EXPECT_EQ(testing::read_file(folder_ / "deep.png"), bytes_of("rgba16.png"));
  EXPECT_EQ(testing::read_file(folder_ / "assets/turned.jpg"), bytes_of("turned-6.jpg"));
  // The copy is what the converter makes of the picture.
  EXPECT_EQ(testing::read_file(build_ / m[1].str()),
            *faithful_picture_copy(bytes_of("rgba16.png"), shape_of(bytes_of("rgba16.png"))));
}

// A paper rendered again finds its copies made; a changed picture gets a new copy, and the
// copy nobody names any more goes.
TEST_F(HandOver, CopiesAreMadeOncePerContent) {
  const std::string body = "\\includegraphics{deep.png}\\includegraphics{turned.jpg}";
  PaperPictures first(build_);
  auto a = first.hand_over(body, folder_);
  ASSERT_TRUE(a);
  EXPECT_EQ(first.converted(), 2u);
  const auto made = copies();
  const auto when = fs::last_write_time(build_ / *made.begin());

  PaperPictures again(build_);
  auto b = again.hand_over(body, folder_);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(again.converted(), 0u);
  EXPECT_EQ(fs::last_write_time(build_ / *made.begin()), when);

  put("greya16.png", "deep.png");
  testing::write_file(build_ / "pictures/stray.txt", "x");
  PaperPictures changed(build_);
  auto c = changed.hand_over(body, folder_);
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *a);
  EXPECT_EQ(changed.converted(), 1u);
  EXPECT_EQ(copies().size(), 4u);
  changed.prune_unused();
  const auto kept = copies();
  EXPECT_EQ(kept.size(), 2u);
  for (const auto& name : kept) EXPECT_NE(c->find(name), std::string::npos) << name;
}

// A picture the paper cannot read is refused with its name as written and why, before TeX
// sees it; a copy that cannot be written is the paper's failure.
TEST_F(HandOver, UnreadablePicturesAreRefusedAndUnwritableCopiesFail) {
  std::string cut = bytes_of("rgba16.png");
  cut.resize(cut.size() / 2);  // the header says 16-bit RGBA, the data ends early
  testing::write_file(folder_ / "cut.png", cut);
  put("truncated.gif", "assets/动图.gif");
  put("truncated.svg", "assets/图.svg");
  put("text.png", "assets/words.png");
  const struct Case {
    std::string body, picture, problem;
  } cases[] = {
      {"\\includegraphics{cut.png}", "cut.png", "PNG 数据不完整或已损坏"},
      {"甲\\includegraphics[width=2cm]{ 动图.gif }", "动图.gif", "GIF 数据已损坏"},
      {"\\includegraphics{图.svg}", "图.svg", "SVG 无法解析"},
      {"\\includegraphics{words}", "words", "不是 PNG 或 JPEG 图片"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    PaperPictures pictures(build_);
    auto out = pictures.hand_over(c.body, folder_);
    ASSERT_FALSE(out);
    const auto* e = std::get_if<AppError::Command>(&out.error().value);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "E-CMD-RENDER");
    EXPECT_EQ(e->detail, "图片 " + c.picture + " 印不到纸上：" + c.problem);
    EXPECT_EQ(e->context,
              (json::Value(json::Object{{"picture", c.picture}, {"pictureProblem", c.problem}})));
    EXPECT_EQ(pictures.converted(), 0u);
  }
  PaperPictures pictures(build_);
  // A picture that is not there goes to TeX as written, whose guard names it.
  auto gone = pictures.hand_over("\\includegraphics{gone.png}", folder_);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "\\includegraphics{gone.png}");
  // A pipe under a picture's name is not opened (it would never end).
  ASSERT_EQ(::mkfifo((folder_ / "pipe.png").c_str(), 0600), 0);
  auto piped = pictures.hand_over("\\includegraphics{pipe.png}", folder_);
  ASSERT_TRUE(piped);
  EXPECT_EQ(*piped, "\\includegraphics{pipe.png}");

  testing::write_file(dir_.path() / "file", "x");
  PaperPictures nowhere(dir_.path() / "file");
  auto failed = nowhere.hand_over("\\includegraphics{deep.png}", folder_);
  ASSERT_FALSE(failed);
  const auto* c = std::get_if<AppError::Command>(&failed.error().value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, "E-CMD-IO");
  EXPECT_TRUE(c->detail.starts_with("写图片副本 ")) << c->detail;
}

}  // namespace
}  // namespace kovrin::app
