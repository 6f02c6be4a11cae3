#include "base/os.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/digest.hpp"

namespace kovrin {
namespace {

// A thread nobody waits for may still be hashing when the process exits:
// the exit must not take the digest's library away from under it.
TEST(DetachedThread, HashingWhileTheProcessExitsDoesNotCrashIt) {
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
      std::exit(0);
    }
    // A fault here can also hang the exit, so the wait has a bound.
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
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
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
}

}  // namespace
}  // namespace kovrin
