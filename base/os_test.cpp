/*
 * Checks that an open descriptor is matched to a path by device and inode, and that a process can
 * exit while a detached thread is still hashing. The first test changes the path after opening the
 * file and asks again. The second forks children that exit in mid-hash, and the parent judges them
 * by their wait status.
 */
#include "base/os.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/digest.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/unique_fd.hpp"

namespace kovrin {
namespace {

namespace fs = std::filesystem;

TEST(OpenFileIsNamed, OnlyWhileThePathStillNamesThatFile) {
  const auto write = [](const fs::path& p) { std::ofstream(p) << "x"; };
  const struct {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& dir)> change;
    bool named;
  } cases[] = {
      {"left alone", [](const fs::path&, const fs::path&) {}, true},
      {"written over in place", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "y"; },
       true},
      {"removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }, false},
      {"replaced by another file",
       [&](const fs::path& f, const fs::path& d) {
         // The new file is made while the old one still exists, so the two cannot share an inode
         // number.
         write(d / "new");
         fs::rename(d / "new", f);
       },
       false},
      {"replaced by a link to itself",
       [](const fs::path& f, const fs::path& d) {
         // The link leads back to the held file, so following it would give a match; lstat sees
         // the link's own inode instead.
         fs::rename(f, d / "kept");
         fs::create_symlink(d / "kept", f);
       },
       false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "lock";
    write(file);
    // Opened before the change: the descriptor keeps the original inode alive even when its name
    // is removed.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << c.what;
    c.change(file, dir.path());
    EXPECT_EQ(open_file_is_named(fd.get(), file), c.named) << c.what;
  }
}

// A thread nobody waits for may still be hashing when the process exits:
// the exit must not take the digest's library away from under it.
TEST(DetachedThread, HashingWhileTheProcessExitsDoesNotCrashIt) {
  // Whether the exit meets a hash in progress is a matter of timing, so one clean run would prove
  // little.
  for (int run = 0; run < 20; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static std::atomic<int> digests{0};
      if (!start_detached_thread([] {
            for (;;) {
              (void)sha256_hex("abc");
              digests.fetch_add(1, std::memory_order_relaxed);
            }
          }))
        ::_exit(3);
      while (digests.load(std::memory_order_relaxed) < 100) std::this_thread::yield();
      // Unlike _exit, this runs the exit handlers, and the thread goes on hashing meanwhile.
      std::exit(0);
    }
    // A fault here can also hang the exit, so the wait has a bound.
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
    // With WNOHANG a result of 0 means the child is still running, so ended stays 0 only when the
    // time runs out.
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "run " << run << ": the exit hung";
    }
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status))
        << "run " << run << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Status 3 means that the child could not start its thread.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
}

}  // namespace
}  // namespace kovrin
