// Test helpers: process ids of processes in known states, for code that judges whether the
// writer of a file is still running.
//
//   pid_t gone = kovrin::testing::gone_pid();        // no process has it now
//   kovrin::testing::LiveChild child;                // runs until the object goes away
//   write_file(dir / (".a.tmp-" + std::to_string(child.pid()) + "-0"), "x");
//
// And processes that start one piece of work at the same moment, for code that must hold when
// two processes do the same thing at once:
//   auto said = kovrin::testing::run_processes_at_once(2, [&](int i) { return do_it(i); });
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// What one of run_processes_at_once's children wrote, and how it ended.
struct ProcessResult {
  std::string said;
  bool exited_cleanly = false;  // exit status 0, within the time allowed
};

// Forks `n` children, which all wait on one pipe and start `work(i)` together once every one is
// forked; each writes what its work returned to a pipe of its own and exits. Returns each
// child's text in the children's order; a child still running after `limit` is killed and marked
// unclean. The caller must have no other thread (one might hold a lock the children then wait
// for) and no open database connection (SQLite's file locks belong to a process: a child that
// inherits a connection's bookkeeping takes the parent's locks for its own).
inline std::vector<ProcessResult> run_processes_at_once(
    int n, const std::function<std::string(int)>& work,
    std::chrono::seconds limit = std::chrono::minutes(1)) {
  std::fflush(stdout);
  std::fflush(stderr);
  int start[2];
  if (::pipe(start) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < n; ++i) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::close(out[0]);
      ::close(start[1]);
      char go = 0;
      if (::read(start[0], &go, 1) != 0) ::_exit(3);  // the end of the pipe is the start
      const std::string text = work(i);
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t put = ::write(out[1], text.data() + at, text.size() - at);
        if (put <= 0) ::_exit(4);
        at += static_cast<std::size_t>(put);
      }
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(start[0]);
  ::close(start[1]);  // releases every child at once
  std::vector<ProcessResult> results;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& [pid, fd] : children) {
    ProcessResult result;
    int status = 0;
    bool killed = false;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char buf[4096];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) result.said.append(buf, got);
    ::close(fd);
    result.exited_cleanly = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace kovrin::testing
