// Test helper: the environment that runs a process under libfaketime, its clock starting at a
// given UTC time and running on from there.
//
//   auto r = kovrin::testing::rerun_current_test({}, kovrin::testing::faketime_env("2024-05-10
//   12:00:00"));
//
// The library is preloaded directly rather than through the `faketime` wrapper: the wrapper
// names a semaphore and a shared-memory object after its process id and refuses to start when
// a killed earlier run left one of that id behind.
#pragma once

#include <glob.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kovrin::testing {

// The installed libfaketime, or "" when there is none.
inline std::string libfaketime_path() {
  glob_t found{};
  std::string path;
  if (::glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    path = found.gl_pathv[0];
  ::globfree(&found);
  return path;
}

// LD_PRELOAD, FAKETIME ("@<start>") and TZ=UTC; `extra` entries are added as given.
inline std::vector<std::pair<std::string, std::string>> faketime_env(
    const std::string& start, std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"LD_PRELOAD", libfaketime_path()}, {"FAKETIME", "@" + start}, {"TZ", "UTC"}};
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer build refuses a preloaded library ahead of its runtime unless told not to.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                       "verify_asan_link_order=0");
#endif
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

}  // namespace kovrin::testing
