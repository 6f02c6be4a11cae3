/*
 * Exercises the synced writer on real files in a temporary directory: refusal of paths already
 * taken, a missing parent folder, and both cleanup policies after a write that fails midway.
 */
#include "app/import/synced_write.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/file_size_limit.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

TEST(WriteFileSynced, CreatesNewFilesOnly) {
  TempDir dir;
  const fs::path p = dir.path() / "t.json";
  ASSERT_TRUE(write_file_synced(p, "first"));
  EXPECT_EQ(read_file(p), "first");
  EXPECT_EQ(write_file_synced(p, "second").error(), std::errc::file_exists);
  EXPECT_EQ(read_file(p), "first");
  // A link at the path is not followed, and its target stays as it was.
  write_file(dir.path() / "target", "target bytes");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  // The link itself counts as an existing entry, so the call fails before any byte could reach the
  // target.
  EXPECT_EQ(write_file_synced(dir.path() / "link", "x").error(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir.path() / "target"), "target bytes");
  EXPECT_EQ(write_file_synced(dir.path() / "no/such/folder.json", "x").error(),
            std::errc::no_such_file_or_directory);
}

TEST(WriteFileSynced, FailedWriteKeepsOrRemovesTheNewFile) {
  TempDir dir;
  const std::string bytes(10000, 'b');
  {
    // The limit lets 100 of the 10000 bytes through, so the failure comes after the file was
    // created. The inner scope lifts the limit before the results are checked.
    kovrin::testing::ScopedFileSizeLimit limit(100);
    EXPECT_EQ(write_file_synced(dir.path() / "kept", bytes).error(), std::errc::file_too_large);
    EXPECT_EQ(write_file_synced(dir.path() / "removed", bytes, OnFailure::remove_created).error(),
              std::errc::file_too_large);
  }
  // The bytes that fitted remain under the default policy.
  EXPECT_EQ(read_file(dir.path() / "kept").size(), 100u);
  EXPECT_FALSE(fs::exists(dir.path() / "removed"));
}

}  // namespace
}  // namespace kovrin::app
