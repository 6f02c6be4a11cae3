/*
 * Checks face counting on hand-made headers, then the folder walk, the failure text and the cache
 * on real temporary folders. The search counter belongs to the whole process, so the cache test
 * compares it with earlier readings instead of fixed numbers.
 */
#include "render/font_book.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace kovrin::render {
namespace {

namespace fs = std::filesystem;

// The explicit length keeps the zero bytes, at which the string would otherwise end.
const std::string kSingle("\x00\x01\x00\x00\x00\x0c\x00\x80\x00\x03\x00\x40", 12);
const std::string kOpenType = "OTTO" + std::string(8, '\0');
// The first 11 bytes are fixed and `faces` becomes the low byte of the big-endian count at 8 to
// 11, so collection(3) reads back as 3.
std::string collection(std::uint8_t faces) {
  return std::string("ttcf\x00\x02\x00\x00\x00\x00\x00", 11) + static_cast<char>(faces);
}

TEST(FontBookTest, FaceCountsFromTheHeader) {
  EXPECT_EQ(internal::font_face_count(kSingle), 1u);
  EXPECT_EQ(internal::font_face_count(kOpenType), 1u);
  EXPECT_EQ(internal::font_face_count(collection(3)), 3u);
  EXPECT_EQ(internal::font_face_count("not a font at all"), 0u);
  // The tag alone is too short to hold a count.
  EXPECT_EQ(internal::font_face_count("ttcf"), 0u);
}

TEST(FontBookTest, TemplateFolderFontsInWalkOrderByExactExtension) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.OTF", kOpenType);
  testing::write_file(dir.path() / "b.Ttf", kSingle);
  testing::write_file(dir.path() / "sub" / "c.ttc", collection(3));
  testing::write_file(dir.path() / "broken.ttf", "garbage bytes here");
  testing::write_file(dir.path() / "notes.txt", kSingle);
  // "again" and "sub" are the same folder, so c.ttc must be taken once, whichever of the two is
  // listed first.
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "again");
  auto set = internal::search_font_set(dir.path(), kEmbeddedFontFaces);
  ASSERT_TRUE(set);
  std::vector<std::string> names;
  for (const auto& f : (*set)->files) names.push_back(f.filename().string());
  // The order of a directory listing is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.OTF", "c.ttc"}));
  // One face from a.OTF and three from c.ttc. The mixed-case extension, the garbage header and the
  // .txt name each keep a file out.
  EXPECT_EQ((*set)->slots.size(), 4u);
  EXPECT_EQ((*set)->slot_count(), 4u + kEmbeddedFontFaces);
  EXPECT_FALSE((*set)->slot((*set)->slot_count()));
  EXPECT_FALSE((*set)->slot((*set)->slots.size()));  // embedded: the engine's own
  ASSERT_TRUE((*set)->slot(0));
}

TEST(FontBookTest, NothingFoundAtAllFails) {
  testing::TempDir dir;
  auto set = internal::search_font_set(dir.path(), 0);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Typst 字体搜索未返回任何字体");
  auto with_embedded = internal::search_font_set(dir.path(), kEmbeddedFontFaces);
  ASSERT_TRUE(with_embedded);
  EXPECT_EQ((*with_embedded)->slot_count(), kEmbeddedFontFaces);
}

TEST(FontBookTest, CacheSharesSetsAndDropsTheLeastRecentlyUsed) {
  // The folders are empty; their sets exist because the embedded faces count.
  std::vector<testing::TempDir> dirs(9);
  auto first = system_font_book(dirs[0].path());
  ASSERT_TRUE(first);
  const auto searches = internal::font_search_count();
  auto again = system_font_book(dirs[0].path());
  ASSERT_TRUE(again);
  // Equal pointers show that the set is shared, not merely equal.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(internal::font_search_count(), searches);

  // Fill the cache with seven more, touching dirs[0] on the way so dirs[1] is the oldest.
  for (int i = 1; i < 8; ++i) {
    ASSERT_TRUE(system_font_book(dirs[static_cast<std::size_t>(i)].path()));
    if (i == 4) {
      ASSERT_TRUE(system_font_book(dirs[0].path()));
    }
  }
  ASSERT_TRUE(system_font_book(dirs[8].path()));  // ninth: evicts one
  const auto before = internal::font_search_count();
  // dirs[0] is asked for before dirs[1], because looking up the evicted dirs[1] searches again and
  // drops another entry.
  auto kept = system_font_book(dirs[0].path());
  EXPECT_EQ(internal::font_search_count(), before);
  EXPECT_EQ(kept->get(), first->get());
  ASSERT_TRUE(system_font_book(dirs[1].path()));
  EXPECT_EQ(internal::font_search_count(), before + 1);
}

}  // namespace
}  // namespace kovrin::render
