// Pictures of every shape a question may hold, made by ImageMagick as a teacher's tools make
// them, and what a printed page of each must show as pdftoppm draws it: the paper's pictures
// checked by their pixels, not by what pdfimages lists.
//
//   for (const auto& c : paper_picture_cases()) make_paper_picture(c, folder / c.file);
//   ...render a paper with one picture a page, each 5 cm wide...
//   const auto pages = page_inks(pdf, 100);
//   EXPECT_EQ(ink_verdict(c, pages[i], 100), "");
//
// Each picture is 200 x 120 pixels as a screen shows it: a red (or dark grey) disc of radius
// 40 at its centre on white or on nothing, or, for the turned photos, a red bar down its left
// fifth and a blue disc on its right, stored turned with an Exif orientation that stands it up.
// GIF, WebP and SVG pictures, which TeX's driver cannot read, are among them: an animated GIF's
// first frame is the disc and its second a blue field that the page must not show.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/render/tool_discovery.hpp"
#include "app/render/tool_runner.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::exam_testing {

// What the picture's page must show.
enum class PictureInk { RedDisc, GreyDisc, BarLeftOfDisc, RedDiscNoBlue };

struct PaperPictureCase {
  const char* file;
  std::vector<std::string> convert;  // ImageMagick's arguments before the output
  const char* output_format;         // the output's format prefix ("PNG64:"), or ""
  PictureInk ink;
  int orientation = 1;         // written into an Exif block when not 1
  const char* text = nullptr;  // the file's text itself (an SVG), instead of ImageMagick's
};

// The disc as a drawing: 200 x 120 CSS pixels on white.
inline constexpr const char* kDiscSvg =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"120\">"
    "<rect width=\"200\" height=\"120\" fill=\"white\"/>"
    "<circle cx=\"100\" cy=\"60\" r=\"40\" fill=\"red\"/></svg>\n";

inline std::vector<PaperPictureCase> paper_picture_cases() {
  const std::vector<std::string> red = {
      "-size", "200x120", "xc:white", "-fill", "red", "-draw", "circle 100,60 100,20"};
  const std::vector<std::string> red_on_nothing = {
      "-size", "200x120", "xc:none", "-fill", "red", "-draw", "circle 100,60 100,20"};
  const auto grey = [](const char* background, const char* depth, const char* type) {
    return std::vector<std::string>{"-size",
                                    "200x120",
                                    background,
                                    "-fill",
                                    "gray40",
                                    "-draw",
                                    "circle 100,60 100,20",
                                    "-colorspace",
                                    "Gray",
                                    "-define",
                                    std::string("png:bit-depth=") + depth,
                                    "-define",
                                    std::string("png:color-type=") + type};
  };
  const auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The photo as it stands: a bar on the left, a disc on the right.
  const std::vector<std::string> photo = {"-size",
                                          "200x120",
                                          "xc:white",
                                          "-fill",
                                          "red",
                                          "-draw",
                                          "rectangle 0,0 59,119",
                                          "-fill",
                                          "blue",
                                          "-draw",
                                          "circle 140,60 140,25"};
  return {
      {"rgb8.png", with(red, {"-depth", "8"}), "PNG24:", PictureInk::RedDisc},
      {"rgba8.png", with(red, {"-depth", "8"}), "PNG32:", PictureInk::RedDisc},
      {"rgb16.png", with(red, {"-depth", "16"}), "PNG48:", PictureInk::RedDisc},
      {"rgba16.png", with(red, {"-depth", "16"}), "PNG64:", PictureInk::RedDisc},
      {"rgba16-clear.png", with(red_on_nothing, {"-depth", "16"}), "PNG64:", PictureInk::RedDisc},
      {"grey8.png", grey("xc:white", "8", "0"), "PNG:", PictureInk::GreyDisc},
      {"grey16.png", grey("xc:white", "16", "0"), "PNG:", PictureInk::GreyDisc},
      {"greya8.png", grey("xc:none", "8", "4"), "PNG:", PictureInk::GreyDisc},
      {"greya16.png", grey("xc:none", "16", "4"), "PNG:", PictureInk::GreyDisc},
      {"palette.png", red_on_nothing, "PNG8:", PictureInk::RedDisc},
      {"interlaced.png", with(red, {"-interlace", "PNG"}), "PNG24:", PictureInk::RedDisc},
      {"cmyk.jpg", with(red, {"-colorspace", "CMYK"}), "", PictureInk::RedDisc},
      {"progressive.jpg", with(red, {"-interlace", "JPEG"}), "", PictureInk::RedDisc},
      // Stored a quarter turn anticlockwise (tag 6) and clockwise (tag 8).
      {"turned-6.jpg", with(photo, {"-rotate", "-90"}), "", PictureInk::BarLeftOfDisc, 6},
      {"turned-8.jpg", with(photo, {"-rotate", "90"}), "", PictureInk::BarLeftOfDisc, 8},
      {"still.gif", red_on_nothing, "GIF:", PictureInk::RedDisc},
      {"animated.gif",
       with(with({"-delay", "20", "("}, red),
            {")", "(", "-size", "200x120", "xc:white", "-fill", "blue", "-draw",
             "rectangle 0,0 199,119", ")", "-loop", "0"}),
       "GIF:", PictureInk::RedDiscNoBlue},
      {"lossy-alpha.webp", with(red_on_nothing, {"-quality", "90"}), "WEBP:", PictureInk::RedDisc},
      {"lossless-alpha.webp", with(red_on_nothing, {"-define", "webp:lossless=true"}),
       "WEBP:", PictureInk::RedDisc},
      {"drawing.svg", {}, "", PictureInk::RedDisc, 1, kDiscSvg},
  };
}

// `jpeg` with an Exif block that says `orientation`, put after its start marker.
inline std::string with_exif_orientation(const std::string& jpeg, int orientation) {
  std::string block("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01", 16);
  const unsigned char entry[12] = {
      0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<unsigned char>(orientation), 0, 0};
  block.append(reinterpret_cast<const char*>(entry), 12);
  block.append(std::string(4, '\0'));
  const std::size_t length = block.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + block + jpeg.substr(2);
}

inline std::filesystem::path system_tool(const char* name) {
  return search_executable({name}, {"/usr/bin", "/bin"});
}

// Makes the picture of `c` at `path` (its folder created).
inline void make_paper_picture(const PaperPictureCase& c, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (c.text != nullptr) {
    testing::write_file(path, c.text);
    return;
  }
  ToolRunOptions o;
  o.working_dir = path.parent_path();
  o.args = c.convert;
  o.args.push_back(std::string(c.output_format) + path.string());
  auto out = run_external_tool(system_tool("convert"), o);
  ASSERT_TRUE(out && out->exit_code == 0)
      << c.file << ": " << (out ? out->stderr_bytes : out.error());
  if (c.orientation != 1) {
    testing::write_file(path, with_exif_orientation(testing::read_file(path), c.orientation));
  }
}

// What one page shows, counted in pixels: strong red, dark grey and strong blue, and where the
// red and blue lie on average.
struct PageInk {
  std::size_t red = 0, grey = 0, blue = 0;
  double red_x = 0, red_y = 0, blue_x = 0, blue_y = 0;
};

// Every page of `pdf` drawn by pdftoppm at `dpi`, counted.
inline std::vector<PageInk> page_inks(const std::filesystem::path& pdf, int dpi) {
  testing::TempDir dir;
  ToolRunOptions o;
  o.working_dir = dir.path();
  o.args = {"-r", std::to_string(dpi), pdf.string(), (dir.path() / "page").string()};
  auto out = run_external_tool(system_tool("pdftoppm"), o);
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_bytes : out.error());
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<PageInk> pages;
  for (const auto& file : files) {
    const std::string ppm = testing::read_file(file);
    std::smatch m;
    static const std::regex head("^P6\\s+(\\d+)\\s+(\\d+)\\s+255\\s");
    if (!std::regex_search(ppm, m, head)) {
      ADD_FAILURE() << "not a PPM: " << file;
      continue;
    }
    const std::size_t w = std::stoul(m[1]), h = std::stoul(m[2]);
    const auto* px = reinterpret_cast<const unsigned char*>(ppm.data() + m.length(0));
    PageInk ink;
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const int r = px[(y * w + x) * 3], g = px[(y * w + x) * 3 + 1], b = px[(y * w + x) * 3 + 2];
        if (r > 180 && g < 90 && b < 90) {
          ++ink.red;
          ink.red_x += static_cast<double>(x);
          ink.red_y += static_cast<double>(y);
        } else if (b > 180 && r < 90 && g < 90) {
          ++ink.blue;
          ink.blue_x += static_cast<double>(x);
          ink.blue_y += static_cast<double>(y);
        } else if (std::abs(r - g) < 12 && std::abs(g - b) < 12 && r > 70 && r < 140) {
          ++ink.grey;
        }
      }
    }
    if (ink.red) ink.red_x /= ink.red, ink.red_y /= ink.red;
    if (ink.blue) ink.blue_x /= ink.blue, ink.blue_y /= ink.blue;
    pages.push_back(ink);
  }
  return pages;
}

// Where the strong red of one page lies: how many pixels, their bounding box, and the page's
// size, in pixels of pdftoppm's drawing at `dpi`.
struct RedBox {
  std::size_t red = 0;
  std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive; all 0 without red
  std::size_t page_width = 0, page_height = 0;
};

inline RedBox red_box(const std::filesystem::path& pdf, int page, int dpi) {
  testing::TempDir dir;
  ToolRunOptions o;
  o.working_dir = dir.path();
  o.args = {"-r",
            std::to_string(dpi),
            "-f",
            std::to_string(page),
            "-l",
            std::to_string(page),
            "-singlefile",
            pdf.string(),
            (dir.path() / "page").string()};
  auto out = run_external_tool(system_tool("pdftoppm"), o);
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_bytes : out.error());
  const std::string ppm = testing::read_file(dir.path() / "page.ppm");
  std::smatch m;
  static const std::regex head("^P6\\s+(\\d+)\\s+(\\d+)\\s+255\\s");
  RedBox box;
  if (!std::regex_search(ppm, m, head)) {
    ADD_FAILURE() << "not a PPM of page " << page;
    return box;
  }
  box.page_width = std::stoul(m[1]);
  box.page_height = std::stoul(m[2]);
  const auto* px = reinterpret_cast<const unsigned char*>(ppm.data() + m.length(0));
  box.x0 = box.page_width;
  box.y0 = box.page_height;
  for (std::size_t y = 0; y < box.page_height; ++y) {
    for (std::size_t x = 0; x < box.page_width; ++x) {
      const unsigned char* p = px + (y * box.page_width + x) * 3;
      if (!(p[0] > 180 && p[1] < 90 && p[2] < 90)) continue;
      ++box.red;
      box.x0 = std::min(box.x0, x);
      box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x);
      box.y1 = std::max(box.y1, y);
    }
  }
  if (box.red == 0) box.x0 = box.y0 = 0;
  return box;
}

// Why the page of a 5 cm wide picture of `c`, drawn at `dpi`, does not show it as a screen
// does; empty when it does. At least three fifths of each part must be there in its colour.
inline std::string ink_verdict(const PaperPictureCase& c, const PageInk& ink, int dpi) {
  const double scale = 5.0 / 2.54 * dpi / 200.0;  // page pixels per picture pixel
  const double disc = 3.14159 * 40 * 40 * scale * scale;
  const auto enough = [](std::size_t got, double want) { return got >= 0.6 * want; };
  const auto counts = [&] {
    return " (red " + std::to_string(ink.red) + ", grey " + std::to_string(ink.grey) + ", blue " +
           std::to_string(ink.blue) + ")";
  };
  switch (c.ink) {
    case PictureInk::RedDisc:
      return enough(ink.red, disc) ? "" : "no red disc" + counts();
    case PictureInk::RedDiscNoBlue:
      if (!enough(ink.red, disc)) return "no red disc" + counts();
      return ink.blue < 0.05 * disc ? "" : "a later frame printed" + counts();
    case PictureInk::GreyDisc:
      return enough(ink.grey, disc) ? "" : "no grey disc" + counts();
    case PictureInk::BarLeftOfDisc: {
      const double bar = 60 * 120 * scale * scale, blue = 3.14159 * 35 * 35 * scale * scale;
      if (!enough(ink.red, bar) || !enough(ink.blue, blue)) return "no bar and disc" + counts();
      if (ink.red_x + 40 * scale > ink.blue_x || std::abs(ink.red_y - ink.blue_y) > 15 * scale)
        return "turned: bar at " + std::to_string(ink.red_x) + "," + std::to_string(ink.red_y) +
               ", disc at " + std::to_string(ink.blue_x) + "," + std::to_string(ink.blue_y);
      return "";
    }
  }
  return "unknown ink";
}

}  // namespace kovrin::app::exam_testing
