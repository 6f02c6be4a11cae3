#include "base/process_liveness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/testing/temp_dir.hpp"

namespace kovrin {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

// A child that waits until it is killed; killed and reaped when the value goes.
struct LiveChild {
  LiveChild() {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~LiveChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ProcessLiveness, StartTimeOfAFreshChildIsNow) {
  const auto before = Clock::now();
  LiveChild child;
  ASSERT_GT(child.pid, 0);
  const auto started = process_start_time_of(child.pid);
  ASSERT_TRUE(started.has_value());
  EXPECT_GT(*started, before - seconds(2));
  EXPECT_LT(*started, Clock::now() + seconds(2));
  EXPECT_FALSE(process_start_time_of(dead_pid()).has_value());
  EXPECT_FALSE(process_start_time_of(0).has_value());
}

TEST(ProcessLiveness, WhoMayOwnALeftover) {
  LiveChild child;
  ASSERT_GT(child.pid, 0);
  const auto now = Clock::now();
  const struct {
    const char* name;
    pid_t pid;
    Clock::time_point left_at;
    bool may_own;
  } cases[] = {
      {"a running process that started before the leftover", child.pid, now + seconds(5), true},
      {"a running process that started about when it was left", child.pid, now, true},
      {"the id now held by a process that started an hour after", child.pid, now - seconds(3600),
       false},
      {"no process has the id", dead_pid(), now, false},
      {"this process, whatever the time", ::getpid(), now - seconds(86400), true},
      {"no process id", 0, now, false},
      {"a negative id (a process group to kill())", -1, now, false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_may_own(c.pid, c.left_at), c.may_own) << c.name;
}

TEST(ProcessLiveness, AnEntrysChangeTimeIsWhenItWasLastChanged) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a", "x");
  const auto made = entry_changed_at(dir.path() / "a");
  ASSERT_TRUE(made.has_value());
  EXPECT_LT(*made, Clock::now() + seconds(1));
  EXPECT_GT(*made, Clock::now() - seconds(60));
  EXPECT_FALSE(entry_changed_at(dir.path() / "missing").has_value());
}

}  // namespace
}  // namespace kovrin
