#include "base/file_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace kovrin {
namespace {

int open_rw(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

// The lock belongs to the open file: a second open in this process is refused, and closing an
// unrelated descriptor of the same file keeps it (a plain POSIX lock would fail both).
TEST(FileLock, BelongsToTheOpenFileNotTheProcess) {
  testing::TempDir dir;
  const auto path = dir.path() / "x.lock";
  int a = open_rw(path);
  int b = open_rw(path);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(try_lock_whole_file(a), 0);
  const int refused = try_lock_whole_file(b);
  EXPECT_TRUE(refused == EAGAIN || refused == EACCES) << refused;
  int c = open_rw(path);
  ::close(c);
  EXPECT_NE(try_lock_whole_file(b), 0);
  ASSERT_EQ(unlock_whole_file(a), 0);
  EXPECT_EQ(try_lock_whole_file(b), 0);
  ::close(a);
  ::close(b);
}

// A range past the end of an empty file is locked without writing anything; another open file
// is refused only the ranges that overlap what the first one holds.
TEST(FileLock, RangesConflictOnlyWhereTheyOverlap) {
  testing::TempDir dir;
  const auto path = dir.path() / "x.lock";
  int a = open_rw(path);
  int b = open_rw(path);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(try_lock_file_range(a, 1000, 1), 0);
  ASSERT_EQ(try_lock_file_range(a, 1002, 1), 0);  // a second range of the same open file
  EXPECT_NE(try_lock_file_range(b, 1000, 1), 0);
  EXPECT_NE(try_lock_file_range(b, 999, 2), 0);
  EXPECT_NE(try_lock_whole_file(b), 0);
  EXPECT_EQ(try_lock_file_range(b, 1001, 1), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  ASSERT_EQ(unlock_file_range(a, 1000, 1), 0);
  EXPECT_EQ(try_lock_file_range(b, 1000, 1), 0);
  ::close(a);
  ::close(b);
}

TEST(FileLock, BadDescriptorIsReported) { EXPECT_EQ(try_lock_whole_file(-1), EBADF); }

}  // namespace
}  // namespace kovrin
