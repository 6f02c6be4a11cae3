/*
 * Checks read_dismissed_deletions against real files in a temporary library: a missing list, a
 * normal one, one that cannot be read and one with broken encoding. Each test uses its own folder,
 * and the failing cases compare only the fixed start of the message, as the rest depends on the
 * cause.
 */
#include "app/cloud_sync/dismissed_deletions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

void write(const std::filesystem::path& p, std::string_view s) {
  std::filesystem::create_directories(p.parent_path());
  // Binary mode keeps the bytes as given, "\r\n" and invalid ones included.
  std::ofstream(p, std::ios::binary) << s;
}

TEST(ReadDismissedDeletions, MissingFileIsEmpty) {
  kovrin::testing::TempDir dir;
  auto r = read_dismissed_deletions(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST(ReadDismissedDeletions, LinesTrimmedEmptyOnesDropped) {
  kovrin::testing::TempDir dir;
  write(dir.path() / ".index" / "deletions-dismissed",
        "items/a.q/source.kvq\r\n  b.kvq \n\n\t\nitems/a.q/source.kvq\n中文/题.kvq");
  auto r = read_dismissed_deletions(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  // Six lines leave three paths: two are blank after trimming and one repeats the first.
  EXPECT_EQ(*r, (std::unordered_set<std::string>{"items/a.q/source.kvq", "b.kvq", "中文/题.kvq"}));
}

TEST(ReadDismissedDeletions, UnreadableFileIsAnError) {
  kovrin::testing::TempDir dir;
  // A folder in the file's place cannot be read as text.
  std::filesystem::create_directories(dir.path() / ".index" / "deletions-dismissed");
  auto r = read_dismissed_deletions(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("读 dismiss 清单失败：")) << r.error();
}

TEST(ReadDismissedDeletions, InvalidUtf8IsAnError) {
  kovrin::testing::TempDir dir;
  // The byte 0xff cannot occur in UTF-8.
  write(dir.path() / ".index" / "deletions-dismissed", "a\xff\n");
  auto r = read_dismissed_deletions(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("读 dismiss 清单失败：")) << r.error();
}

}  // namespace
}  // namespace kovrin::app
