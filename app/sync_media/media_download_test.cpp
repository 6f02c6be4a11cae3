// Placement of downloaded media: whether a file is in place, and the install that never
// overwrites other bytes and never writes through a link.
#include "app/sync_media/media_download.hpp"

#include <gtest/gtest.h>

#include "app/sync_media/testing/media_cloud.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::sha256_12;
using test_support::write_file;

TEST(MediaFileMatches, WantsTheSizeAndTheContentAddress) {
  kovrin::testing::TempDir dir;
  const fs::path f = dir.path() / "a.png";
  write_file(f, "abcdef");
  const std::string h = sha256_12("abcdef");
  fs::create_directories(dir.path() / "folder");
  // The link's target is never created, so following it finds nothing.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  struct Case {
    fs::path path;
    std::uint64_t size;
    std::string hash;
    bool want;
  };
  // Only the first row matches. The others each break one condition: the hash of other bytes, size
  // 7 for a 6-byte file, a folder, a missing path and a link to nothing.
  const Case cases[] = {
      {f, 6, h, true},
      {f, 6, sha256_12("abcdeg"), false},
      {f, 7, h, false},
      {dir.path() / "folder", 0, h, false},
      {dir.path() / "missing", 6, h, false},
      {dir.path() / "dangling", 6, h, false},
  };
  for (const Case& c : cases) {
    auto got = media_file_matches(c.path, c.size, c.hash);
    // Each row has to give an answer; an error for the missing path or the dangling link would
    // fail here.
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  write_file(f, "abcdeg");  // one byte changed, same size
  // The size still matches, so only the hash can tell the files apart.
  EXPECT_EQ(media_file_matches(f, 6, h), false);
}

TEST(InstallMediaFile, WritesNewFilesAndKeepsEveryOtherByte) {
  kovrin::testing::TempDir dir;
  const fs::path lib = dir.path() / "lib";
  const fs::path target = lib / "items" / "q1.q" / "assets" / "deep" / "a.png";
  fs::path temp = target;
  temp += ".tmp-sync-media";
  // Occupies the temporary name that the install will use, so the first install has to clear it.
  write_file(temp, "left by a failed attempt");

  auto first = install_media_file(lib, target, "new bytes");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_file(target), "new bytes");
  EXPECT_FALSE(fs::exists(temp));

  // Installing equal bytes again is a success that reports false, which callers use to count only
  // real writes.
  auto same = install_media_file(lib, target, "new bytes");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  auto other = install_media_file(lib, target, "other bytes");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "本地同名媒体内容不同，拒绝覆盖：" + target.string());
  // The refusal must leave the first content in place.
  EXPECT_EQ(read_file(target), "new bytes");

  // A folder on the way that is a link: refused before anything is read or written.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  // The link sits inside the library but leads out of it, so the path looks harmless by its text
  // alone.
  fs::create_directory_symlink(outside, lib / "items" / "q2.q");
  auto linked = install_media_file(lib, lib / "items" / "q2.q" / "a.png", "x");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("路径包含符号链接：")) << linked.error();
  EXPECT_TRUE(fs::is_empty(outside));

  // Here no link is involved: the target simply does not lie below the library root.
  auto escaped = install_media_file(lib, dir.path() / "elsewhere.png", "x");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "路径逃出题库目录");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.png"));
}

}  // namespace
}  // namespace kovrin::app
