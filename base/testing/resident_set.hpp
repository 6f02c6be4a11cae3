// Test helpers: this process's resident memory as the kernel counts it, now and at its peak
// (VmRSS and VmHWM of /proc/self/status), and how far one step of the program raises it, for
// tests that bound what a step holds. The step runs in a process of its own (rerun.hpp), so that
// nothing the test program did before, and nothing the allocator kept from it, is counted.
//
//   TEST(Import, DISABLED_LargePackStaysBounded) {   // on demand: runs only when asked for
//     if (kovrin::testing::in_rerun()) {               // the child: the step alone
//       kovrin::testing::report_peak_growth([&] { import(std::getenv("PACK")); });
//       return;
//     }
//     auto grown = kovrin::testing::peak_growth_in_child({{"PACK", pack.string()}});
//     ASSERT_TRUE(grown) << grown.error();
//     EXPECT_LE(*grown / 1024, bound_mib);
//   }
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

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

inline constexpr const char* kPeakGrowthOut = "KOVRIN_PEAK_GROWTH_OUT";

// In the child that peak_growth_in_child started: runs `step` and reports how far above the
// resident memory before it the process's peak rose.
inline void report_peak_growth(const std::function<void()>& step) {
  const ResidentSet before = resident_set();
  step();
  const ResidentSet after = resident_set();
  if (const char* out = std::getenv(kPeakGrowthOut))
    write_file(out, std::to_string(after.peak_kib - before.now_kib));
}

// Runs the current test again in a process of its own with `env` added (a disabled test too),
// whose body calls report_peak_growth; gives the growth it reported, in KiB, or the child's
// output when it failed or reported nothing.
inline std::expected<std::uint64_t, std::string> peak_growth_in_child(
    std::vector<std::pair<std::string, std::string>> env) {
  TempDir dir;
  const std::string out = (dir.path() / "peak").string();
  env.emplace_back(kPeakGrowthOut, out);
  env.emplace_back("GTEST_ALSO_RUN_DISABLED_TESTS", "1");
  const RerunResult r = rerun_current_test({}, env);
  if (!r.passed()) return std::unexpected(r.output);
  std::ifstream in(out);
  std::uint64_t kib = 0;
  if (!(in >> kib)) return std::unexpected("the child reported no growth:\n" + r.output);
  return kib;
}

}  // namespace kovrin::testing
