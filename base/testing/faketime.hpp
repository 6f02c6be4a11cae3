// Test helper: the environment that runs a process under libfaketime, its clock starting at a
// given UTC time and running on from there.
//
//   auto r = kovrin::testing::rerun_current_test({}, kovrin::testing::faketime_env("2024-05-10 12:00:00"));
//
// The library is preloaded directly rather than through the `faketime` wrapper: the wrapper
// names a semaphore and a shared-memory object after its process id and refuses to start when
// a killed earlier run left one of that id behind.
#pragma once

#include <glob.h>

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
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

}  // namespace kovrin::testing
