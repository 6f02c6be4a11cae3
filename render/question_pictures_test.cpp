/*
 * Checks how QuestionPictures turns written references into names, against a small question folder
 * built on disk afresh for each test. One test walks references that resolve and compares name
 * form, extension and mapped file; another walks refusals and their reasons; the last compares the
 * two prefixes a resolver can give. Each resolver records its results in the QuestionPictures it
 * came from, so the tests read files() after the calls.
 */
#include "render/question_pictures.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "render/world.hpp"

namespace kovrin::render {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

// The leading signature decides the format, since only the first eight bytes are read; the dots
// are filler, and no decodable picture is needed.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n....";
constexpr std::string_view kJpeg = "\xFF\xD8\xFF\xE0....";
constexpr std::string_view kPdf = "%PDF-1.7\n";

// A question of an older library, outside items/: its pictures beside its source and in its
// assets/, named as teachers name them.
class QuestionPicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(folder / "source.kvq", "x");
    write_file(folder / "assets" / "圆.png", kPng);
    write_file(folder / "assets" / "Photo.JPG", kJpeg);
    write_file(folder / "assets" / "扫描.jpg", kPng);  // a PNG named .jpg
    write_file(folder / "assets" / "figure.pdf", kPdf);
    write_file(folder / "assets" / "anim.gif", "GIF89a....");
    write_file(folder / "tri.png", kPng);
    write_file(dir.path() / "elsewhere.png", kPng);
    fs::create_symlink(dir.path() / "elsewhere.png", folder / "assets" / "link.png");
  }
  TempDir dir;
  // Initialised from dir, so it must stay declared after it: members are built in declaration
  // order.
  fs::path folder = dir.path() / "questions" / "q-old-1";
};

TEST_F(QuestionPicturesTest, PicturesThePaperFindsGetNamesOfTheirOwn) {
  QuestionPictures pictures(folder, "q-old-1");
  // The resolver keeps a pointer to pictures, which must therefore outlive it.
  const PictureResolver place = pictures.resolver(false);
  struct Case {
    std::string_view reference;
    fs::path file;
    std::string_view ext;
  };
  const Case cases[] = {
      {"圆.png", folder / "assets" / "圆.png", "png"},
      {"Photo.JPG", folder / "assets" / "Photo.JPG", "jpg"},
      {"扫描.jpg", folder / "assets" / "扫描.jpg", "png"},  // read by its content
      {"figure", folder / "assets" / "figure.pdf", "pdf"},  // the driver's extensions
      {"tri.png", folder / "tri.png", "png"},               // beside the source
      {"assets/圆.png", folder / "assets" / "圆.png", "png"},
  };
  const std::regex form(R"(assets/img-[0-9a-f]{16}\.(png|jpg|pdf))");
  for (const Case& c : cases) {
    auto name = place(c.reference);
    ASSERT_TRUE(name.has_value()) << c.reference << ": " << name.error();
    EXPECT_TRUE(std::regex_match(*name, form)) << *name;
    EXPECT_TRUE(name->ends_with("." + std::string(c.ext))) << *name;
    // files() is keyed by the bare name, so the seven characters of "assets/" are cut off first.
    EXPECT_EQ(pictures.files().at(name->substr(7)), fs::canonical(c.file)) << c.reference;
  }
  // One file, one name, however it is written.
  EXPECT_EQ(*place("圆.png"), *place("./assets/圆.png"));
  // Six cases give five entries: "圆.png" and "assets/圆.png" reach one canonical path, hence one
  // hash and one key.
  EXPECT_EQ(pictures.files().size(), 5u);
}

TEST_F(QuestionPicturesTest, WhatThePaperRefusesStaysRefused) {
  QuestionPictures pictures(folder, "q-old-1");
  const PictureResolver place = pictures.resolver(false);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"missing.png", "missing"},
      {"", "missing"},
      {"../elsewhere.png", "outside"},
      {"/etc/hostname", "outside"},
      {"link.png", "outside"},  // a link leading out of the
                                // question's folder
      {"anim.gif", "format"},   // the paper does not print it
  };
  for (const auto& [reference, reason] : cases) {
    auto name = place(reference);
    ASSERT_FALSE(name.has_value()) << reference << " -> " << *name;
    EXPECT_EQ(name.error(), reason) << reference;
  }
  // A name is recorded only after every check has passed, so refusals leave the map empty.
  EXPECT_TRUE(pictures.files().empty());
}

TEST_F(QuestionPicturesTest, FromTheMainSourceTheWholeVirtualPath) {
  QuestionPictures pictures(folder, "q-old-1");
  auto name = pictures.resolver(true)("圆.png");
  ASSERT_TRUE(name.has_value()) << name.error();
  const std::string dir = question_assets_virtual_dir("q-old-1");
  ASSERT_TRUE(name->starts_with(dir)) << *name;
  // The file name does not depend on from_main; only the prefix differs.
  EXPECT_EQ(*pictures.resolver(false)("圆.png"), "assets/" + name->substr(dir.size()));
}

}  // namespace
}  // namespace kovrin::render
