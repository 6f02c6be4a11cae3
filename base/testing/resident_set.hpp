// Test helper: this process's resident memory as the kernel counts it, now and at its peak
// (VmRSS and VmHWM of /proc/self/status), for tests that bound what one step of the program
// holds. Such a test runs the step in a process of its own (rerun.hpp), so that nothing the test
// program did before, and nothing the allocator kept from it, is counted.
//
//   const auto before = kovrin::testing::resident_set();
//   run_the_step();
//   const std::uint64_t grown_kib = kovrin::testing::resident_set().peak_kib - before.now_kib;
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace kovrin::testing {

struct ResidentSet {
  std::uint64_t now_kib = 0;
  std::uint64_t peak_kib = 0;
};

inline ResidentSet resident_set() {
  ResidentSet r;
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> r.now_kib;
    if (key == "VmHWM:") in >> r.peak_kib;
  }
  return r;
}

}  // namespace kovrin::testing
