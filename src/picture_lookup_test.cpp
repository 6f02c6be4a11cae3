#include "src/picture_lookup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace kovrin {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

// A question folder holding 圆.png in assets/, both.png beside the source and in assets/,
// figure.pdf and figure.png (a name without extension finds the driver's first), plain and
// plain.pdf beside the source, v1.2.png, a folder named dir.png, and a file under a sub-folder
// of assets/.
class FindQuestionPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(folder / "source.kvq", "x");
    write_file(folder / "assets" / "圆.png", "png");
    write_file(folder / "both.png", "beside");
    write_file(folder / "assets" / "both.png", "assets");
    write_file(folder / "assets" / "figure.png", "png");
    write_file(folder / "assets" / "figure.pdf", "pdf");
    write_file(folder / "assets" / "sub" / "a.jpg", "jpg");
    write_file(folder / "plain", "x");
    write_file(folder / "plain.pdf", "pdf");
    write_file(folder / "v1.2.png", "png");
    fs::create_directories(folder / "dir.png");
  }
  TempDir dir;
  fs::path folder = dir.path() / "questions" / "q-old-1";
};

TEST_F(FindQuestionPicture, FindsAsThePaperDoes) {
  struct Case {
    std::string_view reference;
    std::optional<std::string> found;  // relative to the folder; none: missing
  };
  const Case cases[] = {
      {"圆.png", "assets/圆.png"},         // bare: the assets folder
      {"  ./圆.png ", "assets/圆.png"},    // trimmed, "./" dropped
      {"assets/圆.png", "assets/圆.png"},  // as written from the folder
      {"both.png", "both.png"},            // the folder itself first
      {"figure", "assets/figure.pdf"},     // the driver's first extension
      {"圆", "assets/圆.png"},             // ... the only one there
      {"plain", "plain"},                  // as written before any extension
      {"v1.2", "v1.2.png"},                // ".2" is no extension of the driver's
      {"sub/a.jpg", "assets/sub/a.jpg"},   // a path below assets/
      {"sub/a", "assets/sub/a.jpg"},       // ... and without its extension
      {"圆.PNG", std::nullopt},            // a known extension is not changed
      {"dir.png", std::nullopt},           // a folder is no picture
      {"tri.png", std::nullopt},           // nobody added it
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = find_question_picture(folder, c.reference);
    if (c.found) {
      ASSERT_TRUE(got.has_value()) << c.reference;
      EXPECT_EQ(*got, folder / *c.found) << c.reference;
    } else {
      ASSERT_FALSE(got.has_value()) << c.reference;
      EXPECT_EQ(got.error(), PictureLookupFault::missing) << c.reference;
    }
  }
}

TEST_F(FindQuestionPicture, RefusesPathsLeavingTheQuestion) {
  write_file(dir.path() / "questions" / "outside.png", "png");
  for (std::string_view ref : {"../outside.png", "assets/../../outside.png", "/etc/hostname",
                               "C:/x.png", "../q-old-1/圆.png"}) {
    auto got = find_question_picture(folder, ref);
    ASSERT_FALSE(got.has_value()) << ref;
    EXPECT_EQ(got.error(), PictureLookupFault::unsafe) << ref;
  }
}

}  // namespace
}  // namespace kovrin
