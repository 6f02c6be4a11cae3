#include "base/file_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing/temp_dir.hpp"

namespace kovrin {
namespace {

int open_rw(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

// Two opens of one file in a fresh folder, each its own open file description.
class FileLock : public ::testing::Test {
 protected:
  void SetUp() override {
    a = open_rw(path);
    b = open_rw(path);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
  }
  void TearDown() override {
    ::close(a);
    ::close(b);
  }
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "x.lock";
  int a = -1;
  int b = -1;
};

// The lock belongs to the open file: a second open in this process is refused, and closing an
// unrelated descriptor of the same file keeps it (a plain POSIX lock would fail both).
TEST_F(FileLock, BelongsToTheOpenFileNotTheProcess) {
  ASSERT_EQ(try_lock_whole_file(a), 0);
  const int refused = try_lock_whole_file(b);
  EXPECT_TRUE(refused == EAGAIN || refused == EACCES) << refused;
  int c = open_rw(path);
  ::close(c);
  EXPECT_NE(try_lock_whole_file(b), 0);
  ASSERT_EQ(unlock_whole_file(a), 0);
  EXPECT_EQ(try_lock_whole_file(b), 0);
}

// The waiting form takes the lock once the holder gives it back, and not before: a thread of
// this process waits as another process would.
TEST_F(FileLock, TheWaitingFormWaitsForTheHolder) {
  ASSERT_EQ(try_lock_whole_file(a), 0);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    EXPECT_EQ(lock_whole_file(b), 0);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken) << "taken while another open of the file held it";
  EXPECT_EQ(unlock_whole_file(a), 0);
  waiter.join();
  EXPECT_TRUE(taken);
  const int refused = try_lock_whole_file(a);
  EXPECT_TRUE(refused == EAGAIN || refused == EACCES) << refused;
}

TEST_F(FileLock, BadDescriptorIsReported) {
  EXPECT_EQ(try_lock_whole_file(-1), EBADF);
  EXPECT_EQ(lock_whole_file(-1), EBADF);
}

}  // namespace
}  // namespace kovrin
