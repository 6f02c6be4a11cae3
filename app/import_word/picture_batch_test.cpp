#include "app/import_word/picture_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The snapshot folder appears only when the batch is finished, whole; until then the pictures
// sit in the hidden folder, and a batch given up leaves nothing.
TEST(PictureSnapshot, TheFolderAppearsWholeAtTheFinishOnly) {
  kovrin::testing::TempDir lib;
  const fs::path snapshots = lib.path() / ".pending-import/.snapshots";
  {
    PictureSnapshot snapshot(lib.path(), "s1");
    ASSERT_TRUE(snapshot.add("a..b.png", "old"));
    ASSERT_TRUE(snapshot.add("c.png", "C"));
    ASSERT_TRUE(snapshot.add("a..b.png", "A"));  // a second entry of the name replaces the first
    EXPECT_EQ(names_in(snapshots), std::vector<std::string>{".s1.partial"});
    const auto refused = snapshot.add("..", "x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().starts_with("写快照 " + (snapshots / "s1" / "..").string() + " 失败："))
        << refused.error();
    ASSERT_TRUE(snapshot.finish());
    EXPECT_EQ(snapshot.dir(), snapshots / "s1");
  }
  EXPECT_EQ(names_in(snapshots), std::vector<std::string>{"s1"});
  EXPECT_EQ(names_in(snapshots / "s1"), (std::vector<std::string>{"a..b.png", "c.png"}));
  EXPECT_EQ(kovrin::testing::read_file(snapshots / "s1" / "a..b.png"), "A");

  {
    PictureSnapshot abandoned(lib.path(), "s2");
    ASSERT_TRUE(abandoned.add("x.png", "X"));
  }
  PictureSnapshot empty(lib.path(), "s3");
  ASSERT_TRUE(empty.finish());
  EXPECT_EQ(names_in(snapshots), std::vector<std::string>{"s1"});
}

TEST(PictureSnapshot, AFolderThatCannotBeMadeIsTheFolderMessage) {
  kovrin::testing::TempDir lib;
  kovrin::testing::write_file(lib.path() / ".pending-import", "a file where the folder goes");
  PictureSnapshot snapshot(lib.path(), "s1");
  const auto got = snapshot.add("a.png", "A");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(
      "建快照目录 " + (lib.path() / ".pending-import/.snapshots/s1").string() + " 失败："))
      << got.error();
}

TEST(StagedPictures, TheUnflushedWriterChecksAsTheStoreDoes) {
  kovrin::testing::TempDir lib;
  const auto written = write_candidate_asset_unflushed(lib.path(), "c-1", "import-ab.png", "P");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, lib.path() / ".pending-import/c-1/assets/import-ab.png");
  EXPECT_EQ(kovrin::testing::read_file(*written), "P");
  ASSERT_TRUE(write_candidate_asset_unflushed(lib.path(), "c-1", "import-ab.png", "Q"));
  EXPECT_EQ(kovrin::testing::read_file(*written), "Q");
  EXPECT_TRUE(flush_staged_pictures(lib.path()));

  const std::pair<std::string, std::string> refused[] = {
      {"BAD ID", "非法 id（仅允许小写字母/数字/连字符）：BAD ID"},
      {"c-2", "E-MEDIA-INVALID-NAME"},
  };
  for (const auto& [id, error] : refused) {
    const auto got = write_candidate_asset_unflushed(lib.path(), id, "../x.png", "P");
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error(), error);
  }
  EXPECT_FALSE(fs::exists(lib.path() / ".pending-import/c-2"));
}

}  // namespace
}  // namespace kovrin::app
