// Test helpers: process ids of processes in known states, for code that judges whether the
// writer of a file is still running.
//
//   pid_t gone = kovrin::testing::gone_pid();        // no process has it now
//   kovrin::testing::LiveChild child;                // runs until the object goes away
//   write_file(dir / (".a.tmp-" + std::to_string(child.pid()) + "-0"), "x");
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace kovrin::testing {

// The id of a child that has exited and been reaped: no process has it now (until the system
// hands it out again, which takes a full round of ids).
inline pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A child that waits for a signal; killed and reaped when the object goes away. With
// `exited`, it has ended but is not reaped yet (a zombie) once the constructor returns.
class LiveChild {
 public:
  explicit LiveChild(bool exited = false) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      if (exited) ::_exit(0);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // A child that exits closes the pipe; one that runs says so first.
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    if (exited) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  ~LiveChild() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace kovrin::testing
