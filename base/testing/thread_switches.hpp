// Test helpers: how often the threads of this process have blocked (their voluntary context
// switches, from /proc), for tests of code that must not wake threads it has no work for. A
// thread that waits and is woken counts one each time it waits again.
//
//   const pid_t me = kovrin::testing::this_thread_tid();
//   const auto before = kovrin::testing::voluntary_switches_of_threads();
//   ... work ...
//   const long others = kovrin::testing::switches_since(before, {me});
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace kovrin::testing {

inline pid_t this_thread_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The voluntary context switches of thread `tid` of this process so far; 0 for one that is gone.
inline long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  return 0;
}

// Every thread of this process with its voluntary context switches so far.
inline std::map<pid_t, long> voluntary_switches_of_threads() {
  std::map<pid_t, long> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    out[tid] = voluntary_switches(tid);
  }
  return out;
}

// The voluntary context switches of this process's threads since `before` was taken, those of
// `left_out` apart; a thread started since counts all of its own.
inline long switches_since(const std::map<pid_t, long>& before, const std::set<pid_t>& left_out) {
  long total = 0;
  for (const auto& [tid, now] : voluntary_switches_of_threads()) {
    if (left_out.contains(tid)) continue;
    const auto it = before.find(tid);
    total += now - (it == before.end() ? 0 : it->second);
  }
  return total;
}

}  // namespace kovrin::testing
